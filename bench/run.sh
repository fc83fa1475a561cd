#!/usr/bin/env bash
# `make bench`: the micro-benchmarks and the load harness, then one summary table. Every
# ratio divides by one verifyEd25519 call measured in this same run (before and after the
# load runs, averaged), so the ratios hold on a busy machine.
#
#   bench/run.sh BUILD_DIR
#
# BUILD_DIR holds bin/vek-verify, bin/bench_mint and bench/bench_{verify,request,json}.
# LOAD_* variables pass through to bench/load/run.sh.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/vek-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
LOAD_BEFORE=$(loadavg)
BUSY=$(ps -eo pcpu=,comm= --sort=-pcpu | awk '$1 > 20 {printf "%s%s(%s%%)", n++ ? " " : "", $2, $1}')

gbench() {  # binary filter -> csv on stdout
  "$1" --benchmark_filter="$2" --benchmark_format=csv --benchmark_min_time=1 2>/dev/null |
    grep '^"'
}

echo "micro-benchmarks..." >&2
gbench "$BUILD/bench/bench_verify" 'BM_VerifyEd25519' >"$WORK/micro.csv"
gbench "$BUILD/bench/bench_verify" 'BM_ChainValid3$|BM_ChainWarmCache|BM_ChainBrokenLink' \
  >>"$WORK/micro.csv"
gbench "$BUILD/bench/bench_request" '.' >>"$WORK/micro.csv"
gbench "$BUILD/bench/bench_json" '.' >>"$WORK/micro.csv"
# The distinct-chain target sets the request path against four verifications of distinct
# inputs: the two take turns, and the summary takes the median of each.
echo "distinct chains against their verifications, in turns..." >&2
for round in 1 2 3; do
  gbench "$BUILD/bench/bench_verify" 'BM_VerifyEd25519/(distinct|request_receipts)$' |
    sed -e "s|^\"BM_VerifyEd25519/distinct\"|\"turn:verify#$round\"|" \
      -e "s|^\"BM_VerifyEd25519/request_receipts\"|\"turn:receipts#$round\"|" >>"$WORK/micro.csv"
  gbench "$BUILD/bench/bench_request" 'BM_RequestPath/distinct$' |
    sed "s|^\"BM_RequestPath/distinct\"|\"turn:request#$round\"|" >>"$WORK/micro.csv"
done
echo "load runs..." >&2
"$HERE/load/run.sh" "$BUILD/bin" "$WORK/load" | tee "$WORK/load.txt" >&2
gbench "$BUILD/bench/bench_verify" 'BM_VerifyEd25519' | sed 's/^"BM_VerifyEd25519"/"BM_VerifyEd25519_after"/' \
  >>"$WORK/micro.csv"
LOAD_AFTER=$(loadavg)

awk -v load_before="$LOAD_BEFORE" -v load_after="$LOAD_AFTER" -v busy="$BUSY" -F, '
  FNR == NR {  # micro.csv: "name",iterations,real_time,cpu_time,time_unit,...
    name = $1; gsub(/"/, "", name)
    unit = $5; gsub(/"/, "", unit)
    us = $4 / (unit == "ns" ? 1000 : unit == "ms" ? 0.001 : 1)
    if (name ~ /^turn:/) {  # the alternating runs of the distinct-chain target
      split(substr(name, 6), t, "#")
      turns[t[1], ++nturns[t[1]]] = us
      next
    }
    micro[name] = us
    order[++m] = name
    next
  }
  /^LOAD / {
    delete v
    nf = split($0, f, " ")
    for (i = 2; i <= nf; i++) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
    key = v["case"] "/" v["conns"]
    loads[++l] = key
    for (k in v) L[key, k] = v[k]
  }
  function yes(ok) { return ok ? "yes" : "NO" }
  function median(kind,   n, i, j, v, x) {
    n = nturns[kind]
    for (i = 1; i <= n; i++) v[i] = turns[kind, i]
    for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
    return n == 0 ? 0 : n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  END {
    all_ok = 1
    before = micro["BM_VerifyEd25519"]; after = micro["BM_VerifyEd25519_after"]
    ver = after > 0 ? (before + after) / 2 : before
    printf "\n== vek-verify bench: %d cores, load average %s before, %s after ==\n", 2, load_before, load_after
    if (busy != "") printf "   other processes busy at the start: %s\n", busy
    printf "\nOne verifyEd25519 call: %.1f us of CPU (%.1f before the load runs, %.1f after)\n", ver, before, after
    if (micro["BM_VerifyEd25519/distinct"] > 0)
      printf "  over 1,024 distinct keys and messages in turn: %.1f us\n", micro["BM_VerifyEd25519/distinct"]
    if (micro["BM_VerifyEd25519/request_receipts"] > 0)
      printf "  over the request-path benchmark'"'"'s receipts in turn: %.1f us\n", micro["BM_VerifyEd25519/request_receipts"]
    printf "\n%-46s %12s %9s\n", "Micro-benchmark (Google Benchmark)", "CPU/call", "x verify"
    for (i = 1; i <= m; i++) {
      n = order[i]
      if (n ~ /^BM_VerifyEd25519/) continue
      printf "  %-44s %9.2f us %9.2f\n", n, micro[n], micro[n] / ver
    }
    # What a distinct chain costs beyond its four signatures (three receipts and the
    # invocation): the target is at most 15 us over four verifications of distinct inputs,
    # from the medians of the alternating runs.
    req = median("request"); dv = median("verify")
    if (req > 0 && dv > 0) {
      over = req - 4 * dv; ok = over <= 15
      printf "\nDistinct chain, in process (medians of %d alternating runs): BM_RequestPath/distinct %.1f us\n", nturns["request"], req
      printf "  = 4 x BM_VerifyEd25519/distinct (%.1f us) + %.1f us, %.2f x one verification\n", dv, over, req / dv
      printf "  target: at most 4 x BM_VerifyEd25519/distinct + 15 us (%.1f us): %s\n", 4 * dv + 15, yes(ok)
      rv = median("receipts")
      if (rv > 0) printf "  against 4 verifications of the request'"'"'s own receipts (BM_VerifyEd25519/request_receipts, %.1f us): + %.1f us\n", rv, req - 4 * rv
      all_ok = all_ok && ok
    }
    printf "\n%-28s %5s %9s %8s %8s %12s %8s %9s  %-22s %s\n", "Load (wrk -t2, same 2 cores)", "conns", "answers/s", "p50 ms", "p99 ms", "CPU/answer", "x verify", "peak RSS", "target", "met"
    names["shared"] = "valid, one shared chain"; names["distinct"] = "valid, distinct chains"
    names["broken"] = "broken hash link"; names["depth1"] = "shared chain, 1 receipt"
    names["depth4"] = "shared chain, 4 receipts"; names["depth16"] = "shared chain, 16 receipts"
    for (i = 1; i <= l; i++) {
      k = loads[i]; split(k, p, "/"); c = p[1]; conns = p[2]
      cpu = L[k, "cpu_us"]; ratio = cpu / ver; rss = L[k, "peak_rss_mib"]; p99 = L[k, "p99_ms"]
      target = ""; ok = 1
      if (c == "shared") { target = "<= 1.6x verify"; ok = ratio <= 1.6 }
      else if (c == "distinct") { target = "<= 4.6x verify"; ok = ratio <= 4.6 }
      else if (c == "broken") { target = "<= 40 us"; ok = cpu <= 40 }
      if (conns == 16 && (c == "shared" || c == "distinct" || c == "broken")) { target = target ", p99 <= 5 ms"; ok = ok && p99 <= 5 }
      target = target (target == "" ? "" : ", ") "RSS <= 32 MiB"; ok = ok && rss <= 32
      if (L[k, "unexpected"] > 0 || L[k, "socket_errors"] > 0) { ok = 0; target = target " (errors!)" }
      all_ok = all_ok && ok
      printf "  %-26s %5d %9.0f %8.2f %8.2f %9.1f us %8.2f %5.1f MiB  %-22s %s\n", names[c], conns, L[k, "rps"], L[k, "p50_ms"], p99, cpu, ratio, rss, target, yes(ok)
    }
    for (i = 1; i <= l; i++) {
      k = loads[i]; split(k, p, "/")
      if (p[1] == "distinct") printf "  distinct chains, %s connections: 4 verifications + %.1f us of server CPU per answer\n", p[2], L[k, "cpu_us"] - 4 * ver
    }
    d1 = L["depth1/16", "cpu_us"]; d4 = L["depth4/16", "cpu_us"]; d16 = L["depth16/16", "cpu_us"]
    if (d1 > 0 && d4 > 0 && d16 > 0) {
      s1 = (d4 - d1) / 3; s2 = (d16 - d4) / 12
      printf "\nChain depth (shared chain, 16 connections): %.1f us at 1 receipt, %.1f at 4, %.1f at 16\n", d1, d4, d16
      printf "  per added receipt: %.2f us from 1 to 4, %.2f us from 4 to 16", s1, s2
      lin = s1 > 0 && s2 > 0 && s2 / s1 < 2 && s1 / s2 < 2
      printf " (%s)\n", lin ? "linear: the two slopes agree within a factor of 2" : "NOT linear"
      all_ok = all_ok && lin
    }
    printf "\nAll targets met: %s\n", yes(all_ok)
  }' "$WORK/micro.csv" "$WORK/load.txt"
