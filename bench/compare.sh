#!/usr/bin/env bash
# Compares two builds of the service under the load harness: the server's CPU time per
# answer, case by case. The builds take turns, round after round, so that whatever else
# the machine does weighs on both alike; the table shows every round and the median.
#
#   bench/compare.sh BUILD_A BUILD_B [ROUNDS]
#
# Each BUILD directory holds bin/vek-verify and bin/bench_mint (`make bench` builds them in
# build/bench). Typical uses: the two HTTP executors (a second build configured with
# -DVEK_HTTP_EXECUTOR=pool), or a change against the commit before it (built in a
# worktree of its own). LOAD_CASES (default "shared distinct broken"), LOAD_CONNS
# ("16 64"), LOAD_BODIES and BROKEN_SECONDS pass through to bench/load/run.sh.
set -euo pipefail

A=$(cd "$1" && pwd)
B=$(cd "$2" && pwd)
ROUNDS=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
export LOAD_CASES=${LOAD_CASES:-"shared distinct broken"}
OUT=$(mktemp /tmp/vek-compare.XXXXXX)
trap 'rm -f "$OUT"' EXIT

echo "A = $A" >&2
echo "B = $B" >&2
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for round in $(seq 1 "$ROUNDS"); do
  for side in A B; do
    dir=$A
    [[ $side == B ]] && dir=$B
    echo "round $round, build $side..." >&2
    "$HERE/load/run.sh" "$dir/bin" | grep '^LOAD ' | sed "s/^LOAD /LOAD build=$side round=$round /" |
      tee -a "$OUT" >&2
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

awk '
  {
    delete v
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    key = v["case"] "/" v["conns"]
    if (!(key in seen)) { seen[key] = 1; keys[++nk] = key }
    n = ++count[key, v["build"]]
    cpu[key, v["build"], n] = v["cpu_us"]
    p99[key, v["build"], n] = v["p99_ms"]
    if (v["unexpected"] > 0 || v["socket_errors"] > 0) errors = 1
  }
  function median(key, b,    n, i, j, t, x) {
    n = count[key, b]
    for (i = 1; i <= n; i++) x[i] = cpu[key, b, i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
    return n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
  }
  END {
    printf "\n%-14s %-6s %-34s %-34s %9s\n", "case/conns", "", "A: CPU us/answer by round", "B: CPU us/answer by round", "B/A"
    for (k = 1; k <= nk; k++) {
      key = keys[k]; ra = ""; rb = ""
      for (i = 1; i <= count[key, "A"]; i++) ra = ra sprintf("%.1f ", cpu[key, "A", i])
      for (i = 1; i <= count[key, "B"]; i++) rb = rb sprintf("%.1f ", cpu[key, "B", i])
      ma = median(key, "A"); mb = median(key, "B")
      printf "%-14s %-6s %-34s %-34s %8.3f\n", key, "", ra "(med " ma ")", rb "(med " mb ")", (ma > 0 ? mb / ma : 0)
    }
    if (errors) print "\nSome answers were unexpected or failed: see the LOAD lines above."
  }' "$OUT"
