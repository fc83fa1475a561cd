#!/usr/bin/env bash
# The alerting rules and the dashboard in contrib/: promtool accepts the rules and their
# tests pass, every dashboard query parses as PromQL, and every vek_ family that either names is
# one the service declares. Usage: contrib_test.sh SOURCE_DIR
set -euo pipefail
src=$1
rules=$src/contrib/prometheus/vek-verify.rules.yml
dashboard=$src/contrib/grafana/vek-verify.json
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

promtool check rules "$rules"
(cd "$src/tests/metrics" && promtool test rules rules_test.yml)

# The dashboard's queries, with Grafana's variables given values, as recording rules.
python3 - "$dashboard" "$work/dashboard.rules.yml" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
exprs = [t["expr"] for p in d["panels"] for t in p.get("targets", [])]
assert exprs, "no queries in the dashboard"
with open(sys.argv[2], "w") as out:
    out.write("groups:\n  - name: dashboard\n    rules:\n")
    for i, e in enumerate(exprs):
        e = (e.replace("$__rate_interval", "5m").replace("$__range", "1h")
              .replace("$instance", ".*"))
        out.write(f"      - record: dashboard:query{i}\n        expr: {json.dumps(e)}\n")
PY
promtool check rules "$work/dashboard.rules.yml"

# Every vek_ family the rules and the dashboard use is declared by the service.
declared=$(grep -o '"vek_[a-z_]*"' "$src/src/metrics/metrics.cpp" | tr -d '"' | sort -u)
used=$(grep -oh 'vek_[a-z_]*' "$rules" "$dashboard" | sed -E 's/_(bucket|sum|count)$//' | sort -u)
missing=$(comm -13 <(echo "$declared") <(echo "$used"))
if [[ -n $missing ]]; then
  echo "families used but not declared by the service: $missing" >&2
  exit 1
fi
echo "contrib: rules, rule tests and dashboard queries check out"
