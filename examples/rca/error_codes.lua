-- error_codes.lua: a root-cause scene, `vxdiag rca run --scene=error_codes`.
-- Install: install -D -m 0644 examples/rca/error_codes.lua ~/.vxdiag/rca/error_codes.lua
--
-- Gathers the ERROR lines of the server logs of a time window and counts their
-- error codes ("ret=-4012"), most frequent first: the code to look up next.
-- The window is the last hour, or --env since=2h, or --env from=... --env to=...
-- (both "yyyy-mm-dd hh:mm:ss"; the demo cluster's logs are of 2026-12-01).
error_codes = RcaScene:new("error_codes")

function error_codes:get_scene_info()
  return {
    info_en = "the error codes of the server logs of a time window, most frequent first",
    info_cn = "统计时间窗口内服务器日志的错误码, 按次数排序",
    example = "vxdiag rca run --scene=error_codes --env since=1h",
  }
end

function error_codes:execute()
  local env = self.input_parameters
  if env.from and env.to then
    self.gather_log:set_parameters("from", env.from)
    self.gather_log:set_parameters("to", env.to)
  else
    self.gather_log:set_parameters("since", env.since or "1h")
  end
  self.gather_log:grep("ERROR")

  local counts, total = {}, 0
  for _, path in ipairs(self.gather_log:execute()) do
    local ok, lines = pcall(vx.read_lines, path)   -- directories are in the list too
    if ok then
      for _, line in ipairs(lines) do
        local code = line:match("ret=(%-%d+)")
        if code then
          counts[code] = (counts[code] or 0) + 1
          total = total + 1
        end
      end
    end
  end
  self.record:add_record("ERROR lines with an error code in the window: " .. total)
  if total == 0 then
    error(rca_exception.RCANotNeedExecuteException("no ERROR line with an error code in the window"))
  end

  local codes = {}
  for code, n in pairs(counts) do codes[#codes + 1] = { code = code, n = n } end
  table.sort(codes, function(a, b) return a.n > b.n or (a.n == b.n and a.code < b.code) end)
  for _, c in ipairs(codes) do
    self.record:add_record("error code " .. c.code .. ": " .. c.n .. " lines")
  end
  self.record:add_suggest("look up error code " .. codes[1].code .. " first; the lines are under "
                          .. self.work_path .. "/gather_log")
  self.record:add_suggest("vxdiag analyze log with the same window names the code's cause per node and tenant")
end
