#!/usr/bin/env bash
# The load harness: starts vek-verify with its limits raised, warms it, and drives POST
# /verify with wrk, every request carrying a fresh invocation. For each case it prints one
# line per connection count: answers per second, p50 and p99 latency, the server's own CPU
# time per answer (utime + stime from /proc/<pid>/stat over the wrk run) and the server's
# peak RSS (VmHWM) at the end of the case.
#
#   bench/load/run.sh BIN_DIR [WORK_DIR]
#
# BIN_DIR holds vek-verify and bench_mint. Environment: LOAD_BODIES (fresh bodies per wrk
# run, default 60000), LOAD_CONNS ("16 64"), LOAD_CASES (which cases, default all),
# BROKEN_SECONDS (length of the broken-link runs, default 4).
set -euo pipefail

BIN=$(cd "$1" && pwd)
WORK=${2:-$(mktemp -d /tmp/vek-load.XXXXXX)}
mkdir -p "$WORK"
HERE=$(cd "$(dirname "$0")" && pwd)
LUA="$HERE/verify.lua"
BODIES=${LOAD_BODIES:-60000}
CONNS=${LOAD_CONNS:-"16 64"}
CASES=${LOAD_CASES:-"shared distinct broken depth1 depth4 depth16"}
BROKEN_SECONDS=${BROKEN_SECONDS:-4}
WARM=2000
TICKS=$(getconf CLK_TCK)

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "load harness: $tool is not installed" >&2; exit 1; }
done

SERVICE_PID=""
cleanup() {
  if [[ -n "$SERVICE_PID" ]] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT

free_port() {
  python3 - <<'EOF' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
}

start_service() {
  local entries=$1
  PORT=$(free_port)
  LISTEN_ADDR="127.0.0.1:$PORT" RATE_LIMIT_PER_IP=1000000000 RATE_LIMIT_GLOBAL=1000000000 \
    NONCE_STORE_MAX_ENTRIES="$entries" LOG_LEVEL=warn \
    "$BIN/vek-verify" >"$WORK/service.log" 2>&1 &
  SERVICE_PID=$!
  for _ in $(seq 1 100); do
    if curl -fs "http://127.0.0.1:$PORT/healthz" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "load harness: the service did not come up" >&2
  cat "$WORK/service.log" >&2
  exit 1
}

stop_service() {
  kill -TERM "$SERVICE_PID"
  wait "$SERVICE_PID" || true
  SERVICE_PID=""
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVICE_PID/stat"; }
peak_rss_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$SERVICE_PID/status"; }

# wrk_run BODY_FILE CONNS EXPECT [cycle SECONDS] -> the RESULT line, plus cpu_ticks=N
wrk_run() {
  local file=$1 conns=$2 expect=$3 mode=${4:-} secs=${5:-60}
  local before after out
  before=$(cpu_ticks)
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s -s "$LUA" "http://127.0.0.1:$PORT" \
    -- "$file" 2 "$expect" $mode 2>"$WORK/wrk.err" | grep '^RESULT') || {
    echo "load harness: wrk failed" >&2
    cat "$WORK/wrk.err" >&2
    exit 1
  }
  after=$(cpu_ticks)
  echo "$out cpu_ticks=$((after - before))"
}

# report CASE CONNS RESULT_LINE
report() {
  local name=$1 conns=$2 line=$3 rss=$4
  echo "$line" | awk -v name="$name" -v conns="$conns" -v tck="$TICKS" -v rss="$rss" '{
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    n = v["ok"]; secs = v["seconds"]
    rps = secs > 0 ? n / secs : 0
    cpu = n > 0 ? v["cpu_ticks"] / tck / n * 1e6 : 0
    printf "LOAD case=%s conns=%s answers=%d unexpected=%d socket_errors=%d rps=%.0f p50_ms=%.2f p99_ms=%.2f cpu_us=%.1f peak_rss_mib=%.1f\n",
      name, conns, n, v["bad"], v["socket_errors"], rps, v["p50_us"] / 1000, v["p99_us"] / 1000, cpu, rss / 1024
  }'
}

# run_case NAME MODE DEPTH
run_case() {
  local name=$1 mode=$2 depth=$3
  local nconns total file
  nconns=$(wc -w <<<"$CONNS")
  if [[ $mode == broken ]]; then total=1; else total=$((WARM + BODIES * nconns)); fi
  file="$WORK/$name.bodies"
  "$BIN/bench_mint" "$mode" "$total" "$depth" >"$file"
  start_service $((total + 1000))
  # Warm-up: threads started, caches filled, allocator settled.
  if [[ $mode == broken ]]; then
    wrk_run "$file" 16 invalid cycle 1 >/dev/null
  else
    head -n "$WARM" "$file" >"$WORK/warm.bodies"
    wrk_run "$WORK/warm.bodies" 16 valid >/dev/null
  fi
  local i=0 lines=()
  for c in $CONNS; do
    local part="$file"
    local line
    if [[ $mode == broken ]]; then
      line=$(wrk_run "$file" "$c" invalid cycle "$BROKEN_SECONDS")
    else
      part="$WORK/$name.$c.bodies"
      sed -n "$((WARM + 1 + i * BODIES)),$((WARM + (i + 1) * BODIES))p" "$file" >"$part"
      line=$(wrk_run "$part" "$c" valid)
      rm -f "$part"
    fi
    lines+=("$c|$line")
    i=$((i + 1))
  done
  local rss
  rss=$(peak_rss_kib)
  stop_service
  for l in "${lines[@]}"; do report "$name" "${l%%|*}" "${l#*|}" "$rss"; done
  rm -f "$file" "$WORK/warm.bodies"
}

for c in $CASES; do
  case $c in
    shared) run_case shared shared 3 ;;
    distinct) run_case distinct distinct 3 ;;
    broken) run_case broken broken 3 ;;
    depth1) CONNS=16 run_case depth1 shared 1 ;;
    depth4) CONNS=16 run_case depth4 shared 4 ;;
    depth16) CONNS=16 run_case depth16 shared 16 ;;
    *) echo "load harness: unknown case $c" >&2; exit 1 ;;
  esac
done
