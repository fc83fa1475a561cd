#!/usr/bin/env bash
# Instructions per request of the in-process request path, counted by callgrind: a figure
# that does not move with whatever else the machine runs, for comparing two builds where
# wall-clock and CPU time are too noisy. One benchmark case of bench_request runs under
# callgrind with a dump at every request; each dump after the warm-up holds exactly one
# request (and the benchmark loop around it). The medians over those requests:
#
#   bench/callgrind.sh BUILD_DIR [CASE] [REQUESTS]
#
# BUILD_DIR holds bench/bench_request (`make bench` builds it in build/bench). CASE is a
# bench_request case: distinct (default), shared, broken_link, depth/4, ... REQUESTS is
# roughly how many requests to count (default 40). Prints one line of key=value pairs:
#   requests      the requests counted
#   total         instructions per request, everything in the loop
#   signatures    of them, in the Ed25519 arithmetic (verifyEd25519, the curve and SHA-512)
#   rest          total minus signatures: what is not signature arithmetic
#   allocations   calls to malloc (and calloc, realloc) per request
#   sha256        instructions in the chain hashes' SHA-256 (without SHA extensions:
#                 valgrind hides them, so this part reads higher than on the hardware)
set -euo pipefail

BUILD=$(cd "$1" && pwd)
CASE=${2:-distinct}
REQUESTS=${3:-40}
BIN=$BUILD/bench/bench_request
WORK=$(mktemp -d /tmp/vek-callgrind.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# Under callgrind one distinct request takes about 8 ms; the minimum time asks Google
# Benchmark for enough iterations to reach REQUESTS after the first runs.
MIN_TIME=$(awk -v n="$REQUESTS" 'BEGIN { printf "%.3f", n * 0.008 }')
valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" \
  "--dump-before=*vek::net::Router::Serve*" \
  "$BIN" "--benchmark_filter=^BM_RequestPath/${CASE}\$" --benchmark_min_time="$MIN_TIME" \
  >"$WORK/bench.txt" 2>"$WORK/valgrind.txt"

# Dump 1 holds the set-up (minting the bodies) and the first request begins in it; dumps
# 2 and 3 hold first requests on fresh collaborators. The last one ends with the exit.
mapfile -t DUMPS < <(ls "$WORK"/cg.out.* | sort -t. -k3 -n | sed '1,3d;$d')
if ((${#DUMPS[@]} == 0)); then
  echo "no requests counted; valgrind said:" >&2
  tail -5 "$WORK/valgrind.txt" >&2
  exit 1
fi

for f in "${DUMPS[@]}"; do
  awk '
    function name(s,   id, rest) {  # callgrind compresses repeated names to "(id)"
      if (match(s, /^\([0-9]+\)/)) {
        id = substr(s, 2, RLENGTH - 2); rest = substr(s, RLENGTH + 2)
        if (rest != "") names[id] = rest
        return names[id]
      }
      return s
    }
    /^fn=/ { fn = name(substr($0, 4)); next }
    /^cfn=/ { cfn = name(substr($0, 5)); next }
    /^calls=/ { split(substr($0, 7), a, " "); pending = a[1]; next }
    /^[0-9+*-]/ {
      if (pending == "") { total += $2; next }
      if (cfn != fn) {
        if (cfn ~ /^vek::verify::verifyEd25519\(/) sig += $2
        if (cfn ~ /^vek::encoding::Sha256\(/) sha += $2
        if (cfn ~ /^(malloc|calloc|realloc)$/) allocs += pending
      }
      pending = ""
    }
    END { printf "%d %d %d %d\n", total, sig, allocs, sha }
  ' "$f"
done >"$WORK/per_request.txt"

awk -v case_name="$CASE" '
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { n++; total[n] = $1; sig[n] = $2; rest[n] = $1 - $2; allocs[n] = $3; sha[n] = $4 }
  END {
    printf "case=%s requests=%d total=%d signatures=%d rest=%d allocations=%d sha256=%d\n",
      case_name, n, median(total, n), median(sig, n), median(rest, n), median(allocs, n), median(sha, n)
  }' "$WORK/per_request.txt"
