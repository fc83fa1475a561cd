-- wrk script of the soak run: POST /verify with bodies taken in turn from a file (one JSON
-- body per line), over and over, at a fixed rate per thread when one is given.
--
--   wrk -t2 -c32 -d600s -s soak.lua URL -- BODIES THREADS [RATE]
--
-- RATE is the requests per second of all threads together; without it each connection
-- sends as fast as it is answered. Thread i of n takes lines i, i+n, i+2n, ... done()
-- prints one line "SOAK key=value ...": answers by status, socket errors and the seconds
-- the run took.
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } soak_timespec;
  int clock_gettime(int clk, soak_timespec *tp);
]]
local ts = ffi.new("soak_timespec")
local function now()
  ffi.C.clock_gettime(1, ts) -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) / 1e9
end

local threads = {}
local next_id = 0

function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

local bodies = {}
local pos = 0
local interval = nil
local next_at = 0
counts = {} -- global: done() reads it from every thread
local started = nil

function init(args)
  local file, nthreads, rate = args[1], tonumber(args[2]), tonumber(args[3])
  local line_no = 0
  for line in io.lines(file) do
    if line_no % nthreads == id then bodies[#bodies + 1] = line end
    line_no = line_no + 1
  end
  if #bodies == 0 then error("soak.lua: no bodies for thread " .. id) end
  if rate and rate > 0 then interval = nthreads / rate end
  wrk.method = "POST"
  wrk.path = "/verify"
  wrk.headers["Content-Type"] = "application/json"
end

function delay()
  if not interval then return 0 end
  local t = now()
  if next_at < t then next_at = t end
  local wait = next_at - t
  next_at = next_at + interval
  return wait * 1000
end

function request()
  if not started then started = now() end
  pos = pos % #bodies + 1
  return wrk.format(nil, nil, nil, bodies[pos])
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
end

function done(summary, latency, requests)
  local by_status = {}
  for _, t in ipairs(threads) do
    local c = t:get("counts")
    for status, n in pairs(c) do by_status[status] = (by_status[status] or 0) + n end
  end
  local parts = {}
  for status, n in pairs(by_status) do parts[#parts + 1] = "status_" .. status .. "=" .. n end
  table.sort(parts)
  local e = summary.errors
  io.write(string.format("SOAK %s socket_errors=%d seconds=%.1f p50_ms=%.2f p99_ms=%.2f\n",
    table.concat(parts, " "), e.connect + e.read + e.write + e.timeout, summary.duration / 1e6,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
