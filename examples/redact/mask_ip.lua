-- mask_ip.lua: a redaction plug-in for `vxdiag gather log --redact mask_ip`.
-- Copy it into ~/.vxdiag/gather/redact/ (mode 0644 or stricter).
--
-- Replaces every IPv4 address with "x.x.x.x" and every IPv6 address with
-- "x:x:x:x" (ports and the rest of the line stay), so that gathered logs can
-- be handed on without the cluster's addresses.
mask_ip = {}

local function is_ipv4(candidate)
  for octet in candidate:gmatch("%d+") do
    if #octet > 3 or tonumber(octet) > 255 then return false end
  end
  return true
end

-- Hex groups joined by colons: at least two colons, a digit, and either "::"
-- or all eight groups, so clock times such as 10:00:00 and names such as
-- Db::add are left alone.
local function is_ipv6(candidate)
  if not candidate:find("%d") then return false end
  local colons = select(2, candidate:gsub(":", ""))
  if colons < 2 or colons > 7 then return false end
  if not candidate:find("::", 1, true) and colons ~= 7 then return false end
  if candidate:find(":::", 1, true) then return false end
  for group in candidate:gmatch("[^:]+") do
    if #group > 4 then return false end
  end
  return true
end

function mask_ip.redact(text, output_file_path)
  text = text:gsub("%f[%d]%d+%.%d+%.%d+%.%d+%f[%D]", function(candidate)
    if is_ipv4(candidate) then return "x.x.x.x" end
  end)
  text = text:gsub("%f[%w:][%x:]*:[%x:]*%f[^%w:]", function(candidate)
    if is_ipv6(candidate) then return "x:x:x:x" end
  end)
  return text
end
