-- Inspection task: the open-file limit of the server nodes' login shells.
-- Install: install -D -m 0644 examples/check/tasks/vxserver/system/ulimit_nofile.lua ~/.vxdiag/check/tasks/vxserver/system/ulimit_nofile.lua
-- (and the package file examples/check/vxserver_check_package.yaml), then
-- `vxdiag check run --cases=sample`.
ulimit_nofile = {}

function ulimit_nofile.get_task_info()
  return { info = "open-file limit of the server nodes' login shells", supported_os = { "linux", "darwin" } }
end

function ulimit_nofile.init(context, report)
  ulimit_nofile.context = context
  ulimit_nofile.report = report
end

function ulimit_nofile.execute()
  local ctx, report = ulimit_nofile.context, ulimit_nofile.report
  local ssh = ctx:get_variable("check_ssh_manager")
  for _, node in ipairs(ctx.cluster_config.servers or {}) do
    local conn = ssh and ssh:get_connection(node)
    if not conn then
      report:add_fail("cannot reach " .. tostring(node.ip))
    else
      local limit = tonumber(conn:exec_cmd("ulimit -n"))
      ssh:release_connection(conn)
      if not limit then
        report:add_warning(node.ip .. ": ulimit -n gave no number")
      elseif limit < 20000 then
        report:add_critical(node.ip .. ": open-file limit " .. limit .. " is below 20000")
      else
        report:add_normal(node.ip .. ": open-file limit " .. limit)
      end
    end
  end
end
