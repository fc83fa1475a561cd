#!/usr/bin/env bash
# The soak run (not part of CI): vek-verify under a steady load at half the rate it reached
# in a short all-out run, for ten minutes, its resident memory sampled every 10 s and
# printed as a curve. Every body carries a chain of its own and the bodies come round
# again, so the key cache, the verified-receipt cache, the receipt store and the replay
# record all fill to their bounds early on; from then on the curve must stay flat.
#
#   bench/soak.sh BIN_DIR [SECONDS]
#
# BIN_DIR holds vek-verify and bench_mint (the load harness's minting tool). Environment:
# SOAK_BODIES (distinct chains, default 40000), SOAK_DEPTH (receipts per chain, 3),
# SOAK_CONNS (connections, 32), SOAK_RATE (requests per second; default half the all-out
# rate), SOAK_SAMPLE (seconds between samples, 10), SOAK_WORK (scratch directory).
set -euo pipefail

BIN=$(cd "$1" && pwd)
DURATION=${2:-600}
BODIES=${SOAK_BODIES:-40000}
DEPTH=${SOAK_DEPTH:-3}
CONNS=${SOAK_CONNS:-32}
SAMPLE=${SOAK_SAMPLE:-10}
WORK=${SOAK_WORK:-$(mktemp -d /tmp/vek-soak.XXXXXX)}
HERE=$(cd "$(dirname "$0")" && pwd)
LUA="$HERE/soak.lua"
# A jti comes round again after BODIES / rate seconds. The replay record keeps it while its
# invocation can be used, so from its second round on a body is answered as a replay (409),
# after the whole verification; the cap outlasts the run, so that no body is refused as too
# old instead.
NONCE_TTL=2
NONCE_CAP=$((DURATION + 600))

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is not installed" >&2; exit 1; }
done
for f in vek-verify bench_mint; do
  [[ -x "$BIN/$f" ]] || { echo "soak: $BIN/$f is missing (build vek-verify and bench_mint)" >&2; exit 1; }
done
mkdir -p "$WORK"

SERVICE_PID=""
SAMPLER_PID=""
cleanup() {
  [[ -n "$SAMPLER_PID" ]] && kill "$SAMPLER_PID" 2>/dev/null || true
  if [[ -n "$SERVICE_PID" ]] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
URL="http://127.0.0.1:$PORT"

echo "soak: minting $BODIES distinct chains of depth $DEPTH"
"$BIN/bench_mint" distinct "$BODIES" "$DEPTH" >"$WORK/bodies"

LISTEN_ADDR="127.0.0.1:$PORT" RATE_LIMIT_PER_IP=1000000000 RATE_LIMIT_GLOBAL=1000000000 \
  NONCE_STORE_TTL_SECS=$NONCE_TTL NONCE_STORE_MAX_TTL_SECS=$NONCE_CAP LOG_LEVEL=warn \
  "$BIN/vek-verify" >"$WORK/service.log" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  curl -fs "$URL/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "$URL/healthz" >/dev/null || { echo "soak: the service did not come up" >&2; cat "$WORK/service.log" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVICE_PID/status"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
echo "soak: RSS at launch $(( $(rss_kib) / 1024 )) MiB"

# All out for 20 s (which also warms the service) to find the rate to soak at.
RATE=${SOAK_RATE:-}
if [[ -z "$RATE" ]]; then
  out=$(wrk -t2 -c64 -d20s --timeout 10s -s "$LUA" "$URL" -- "$WORK/bodies" 2 | grep '^SOAK')
  secs=$(field seconds "$out")
  ok=$(field status_200 "$out")
  max=$(awk -v n="${ok:-0}" -v s="$secs" 'BEGIN { printf "%d", (s > 0 ? n / s : 0) }')
  RATE=$((max / 2))
  echo "soak: all out: $out"
  echo "soak: maximum ${max}/s, soaking at ${RATE}/s"
fi
if (( RATE <= 0 )); then echo "soak: no throughput measured" >&2; exit 1; fi
echo "soak: $BODIES bodies come round every $((BODIES / RATE)) s at ${RATE}/s, as replays (409) from their second round on"

# Resident memory (and threads, descriptors) every SAMPLE seconds while the soak runs.
(
  start=$(date +%s)
  while kill -0 "$SERVICE_PID" 2>/dev/null; do
    now=$(date +%s)
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$SERVICE_PID/status")
    fds=$(ls "/proc/$SERVICE_PID/fd" | wc -l)
    echo "$((now - start)) $(rss_kib) $threads $fds"
    sleep "$SAMPLE"
  done
) >"$WORK/samples" 2>/dev/null &
SAMPLER_PID=$!

cpu_before=$(awk '{print $14 + $15}' "/proc/$SERVICE_PID/stat")
soak=$(wrk -t2 -c"$CONNS" -d"${DURATION}s" --timeout 10s -s "$LUA" "$URL" -- "$WORK/bodies" 2 "$RATE" | grep '^SOAK')
cpu_after=$(awk '{print $14 + $15}' "/proc/$SERVICE_PID/stat")
sleep 1
kill "$SAMPLER_PID" 2>/dev/null || true
wait "$SAMPLER_PID" 2>/dev/null || true
SAMPLER_PID=""
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVICE_PID/status")

echo "soak: $soak"
echo "soak: service CPU $(( (cpu_after - cpu_before) / $(getconf CLK_TCK) )) s over ${DURATION} s; peak RSS $((hwm / 1024)) MiB"
echo
echo "   t(s)  RSS(MiB) threads fds"
awk -v width=50 '
  { t[NR] = $1; r[NR] = $2; th[NR] = $3; fd[NR] = $4; if ($2 > max) max = $2 }
  END {
    for (i = 1; i <= NR; i++) {
      bar = max > 0 ? int(r[i] / max * width + 0.5) : 0
      line = ""
      for (j = 0; j < bar; j++) line = line "#"
      printf "%7d %9.1f %7d %3d |%s\n", t[i], r[i] / 1024, th[i], fd[i], line
    }
  }' "$WORK/samples"
echo
awk '
  { t[NR] = $1; r[NR] = $2 }
  END {
    if (NR == 0) exit
    # "Once caches are full": from the second minute on.
    k = 1; while (k < NR && t[k] < 120) k++
    lo = r[k]; hi = r[k]
    for (i = k; i <= NR; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
    printf "soak: RSS at start %.1f MiB, at %d s %.1f MiB, at end %.1f MiB; from %d s on between %.1f and %.1f MiB (spread %.1f%%)\n",
      r[1] / 1024, t[k], r[k] / 1024, r[NR] / 1024, t[k], lo / 1024, hi / 1024, (hi - lo) / hi * 100
  }' "$WORK/samples"
echo "soak: samples in $WORK/samples, service log in $WORK/service.log"
