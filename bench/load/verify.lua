-- wrk script for POST /verify: every request carries its own body, one line of the bodies
-- file, so every invocation jti is sent once. Thread i of n takes lines i, i+n, i+2n, ...
-- A thread whose bodies run out stops; with "cycle" it starts over instead (for bodies
-- that never reach the replay check, such as a broken chain).
--
--   wrk -t2 -c16 -d10s -s verify.lua http://127.0.0.1:8080 -- BODIES THREADS EXPECT [cycle]
--
-- EXPECT is the verdict every answer must carry: "valid" or "invalid". done() prints one
-- line "RESULT key=value ..." that the harness reads: answers as expected, others, the
-- seconds from the first request to the last answer, and latency percentiles in µs.
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } vek_timespec;
  int clock_gettime(int clk, vek_timespec *tp);
  int getpid(void);
  long syscall(long number, ...);
]]
local ts = ffi.new("vek_timespec")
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

local requests = {}
local pos = 1
local cycle = false
local expect_valid = true
local spent = false
local healthz

ok, bad, t0, t1, exhausted = 0, 0, 0, 0, 0

function init(args)
  local path, nthreads = args[1], tonumber(args[2])
  expect_valid = args[3] ~= "invalid"
  cycle = args[4] == "cycle"
  local line = 0
  for body in io.lines(path) do
    -- Cycled bodies are shared by every thread; fresh ones are dealt out.
    if cycle or line % nthreads == id then
      requests[#requests + 1] = wrk.format("POST", "/verify",
        { ["Content-Type"] = "application/json" }, body)
    end
    line = line + 1
  end
  healthz = wrk.format("GET", "/healthz")
end

function request()
  if t0 == 0 then t0 = now() end
  if pos > #requests then
    if cycle and #requests > 0 then
      pos = 1
    else
      -- Out of fresh bodies: stop, and send nothing that reaches the replay check.
      if not spent then
        spent = true
        exhausted = 1
        -- SIGINT to wrk's main thread (tgkill, 234 on x86-64) ends the run for all threads
        -- at once instead of after the -d duration.
        local pid = ffi.C.getpid()
        ffi.C.syscall(234, ffi.cast("long", pid), ffi.cast("long", pid), ffi.cast("long", 2))
        wrk.thread:stop()
      end
      return healthz
    end
  end
  local r = requests[pos]
  pos = pos + 1
  return r
end

function response(status, headers, body)
  if spent then return end
  t1 = now()
  local valid = string.find(body, '"valid":true', 1, true) ~= nil
  if status == 200 and valid == expect_valid then
    ok = ok + 1
  else
    bad = bad + 1
    if bad <= 3 then io.stderr:write("unexpected answer ", status, ": ", body:sub(1, 300), "\n") end
  end
end

function done(summary, latency, requests)
  local sum_ok, sum_bad, first, last, ex = 0, 0, math.huge, 0, 0
  for _, t in ipairs(threads) do
    sum_ok = sum_ok + t:get("ok")
    sum_bad = sum_bad + t:get("bad")
    local a, b = t:get("t0"), t:get("t1")
    if a > 0 and a < first then first = a end
    if b > last then last = b end
    ex = ex + t:get("exhausted")
  end
  local elapsed = last - first
  if elapsed <= 0 then elapsed = summary.duration / 1e6 end
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
      summary.errors.timeout
  io.write(string.format(
    "RESULT ok=%d bad=%d socket_errors=%d seconds=%.3f p50_us=%d p99_us=%d exhausted=%d\n",
    sum_ok, sum_bad, errors, elapsed, latency:percentile(50), latency:percentile(99), ex))
end
