#!/usr/bin/env bash
# Runs every fuzz target for a while and reports executions and crashes per target.
#   fuzz/run.sh BUILD_DIR SECONDS [fresh]
# Each target starts from its committed seeds (fuzz/corpus/<target>, never written to).
# New inputs go to BUILD_DIR/work/<target>, kept between runs unless "fresh" is given;
# a crashing input is saved as BUILD_DIR/artifacts/<target>/crash-... and fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
seconds=${2:?seconds}
fresh=${3:-}
targets=(verify_request receipt bundle_header jws did_key did_document did_web config
  revocation_file admin_body timestamp router chain server_stream redis_reply c_verify
  c_authorize)

failed=0
total_execs=0
printf '%-16s %12s %8s %8s\n' target executions crashes exec/s
for t in "${targets[@]}"; do
  bin="$build/bin/fuzz/fuzz_$t"
  work="$build/work/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  [[ -n "$fresh" ]] && rm -rf "$work"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  flags=()
  [[ -f "fuzz/$t.dict" ]] && flags+=(-dict="fuzz/$t.dict")
  # The server's stream: a few bytes may stand for megabytes (see the target), and what the
  # server holds of them must stay small, so memory is held to a low bound.
  [[ $t == server_stream ]] && flags+=(-malloc_limit_mb=8 -rss_limit_mb=512)
  # A reply is held to half a megabyte and 8,192 elements, whatever its headers announce:
  # an allocation beyond that is a fault.
  [[ $t == redis_reply ]] && flags+=(-malloc_limit_mb=4)
  "$bin" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 "${flags[@]}" \
    -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  crashes=0
  if [[ $rc -ne 0 ]]; then
    crashes=1
    failed=1
  fi
  total_execs=$((total_execs + ${execs:-0}))
  printf '%-16s %12s %8s %8s\n' "$t" "${execs:-?}" "$crashes" "${rate:-?}"
  if [[ $rc -ne 0 ]]; then
    echo "fuzz_$t failed (exit $rc); log: $log" >&2
    grep -E "ERROR|SUMMARY|property failed|Test unit written" "$log" | head -20 >&2
  fi
done
echo "fuzz: ${#targets[@]} targets, $total_execs executions, $([[ $failed -eq 0 ]] && echo 0 || echo some) crashes"
exit $failed
