-- A mix of the panel's read routes for wrk. Every answer is sorted by what it is (its
-- content type and first bytes); per kind, the answers may not exceed the requests, nor
-- fall short of them by more than the requests still in flight at the end.
-- done() prints "route-mix <name> <count>" lines for the test to read.
local routes = {
  {path = "/api/health", kind = "health", weight = 8},
  {path = "/api/history", kind = "history", weight = 4},
  {path = "/chart.js", kind = "chart", weight = 2},
  {path = "/app.js", kind = "script", weight = 2},
  {path = "/", kind = "page", weight = 2},
  {path = "/api/state", kind = "state", weight = 1},
}
local kChartBytes = 208522

local wheel = {}
for _, route in ipairs(routes) do
  for _ = 1, route.weight do wheel[#wheel + 1] = route end
end

local threads = {}
function setup(thread) threads[#threads + 1] = thread end

foreign = 0
for _, route in ipairs(routes) do
  _G["sent_" .. route.kind] = 0
  _G["got_" .. route.kind] = 0
end

local turn = 0
function request()
  turn = turn + 1
  local route = wheel[(turn % #wheel) + 1]
  _G["sent_" .. route.kind] = _G["sent_" .. route.kind] + 1
  return wrk.format("GET", route.path)
end

local function kind_of(headers, body)
  local type = headers["Content-Type"] or ""
  if type == "text/html; charset=utf-8" then return "page" end
  if type == "application/javascript; charset=utf-8" then
    return #body == kChartBytes and "chart" or "script"
  end
  if type ~= "application/json; charset=utf-8" then return nil end
  if body:sub(1, 1) == "[" then return "history" end
  if body:find('"gpus":', 1, true) then return "state" end
  if body:sub(1, 9) == '{"model":' then return "health" end
  return nil
end

function response(status, headers, body)
  local kind = status == 200 and kind_of(headers, body) or nil
  if kind then
    _G["got_" .. kind] = _G["got_" .. kind] + 1
  else
    foreign = foreign + 1
  end
end

function done(summary, latency, requests)
  local function total(name)
    local n = 0
    for _, thread in ipairs(threads) do n = n + (thread:get(name) or 0) end
    return n
  end
  print("route-mix requests " .. summary.requests)
  for _, name in ipairs({"connect", "read", "write", "status", "timeout"}) do
    print("route-mix error_" .. name .. " " .. summary.errors[name])
  end
  print("route-mix foreign " .. total("foreign"))
  for _, route in ipairs(routes) do
    print("route-mix sent_" .. route.kind .. " " .. total("sent_" .. route.kind))
    print("route-mix got_" .. route.kind .. " " .. total("got_" .. route.kind))
  end
end
