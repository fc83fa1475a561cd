#!/usr/bin/env bash
# The README's quick start, run as written: its commands are read from the README itself,
# so the two cannot drift apart. By default "make run" is stood in for by what it ends in
# (the built service, started the same way) to spare a second full build; with
# VEK_QUICKSTART_FULL=1 the commands run literally in a fresh clone of the repository.
#   quickstart_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail

src=${1:?source directory}
bin=${2:?directory of the built binaries}
full=${VEK_QUICKSTART_FULL:-0}

work=$(mktemp -d)
svc_pgid=""
cleanup() {
  if [[ -n "$svc_pgid" ]]; then kill -TERM -- "-$svc_pgid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "quickstart: $*" >&2
  exit 1
}

# The commands of the first sh block under "## Quick start".
mapfile -t commands < <(awk '
  /^## Quick start/ { inside = 1; next }
  inside && /^## / { exit }
  inside && /^```sh/ { block = 1; next }
  block && /^```/ { exit }
  block && NF && $1 != "#" { sub(/[ \t]+#.*$/, ""); print }
' "$src/README.md")
[[ ${#commands[@]} -gt 0 ]] || fail "no sh block under '## Quick start' in README.md"
printf 'quickstart: README commands:\n' >&2
printf '  %s\n' "${commands[@]}" >&2

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# 8080 as the README says, unless something already listens there.
port=8080
if listening "$port"; then
  port=""
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 20000))
    if ! listening "$candidate"; then port=$candidate; break; fi
  done
  [[ -n "$port" ]] || fail "no free port"
fi

if [[ "$full" == 1 ]]; then
  git clone -q "$src" "$work/checkout"
  cd "$work/checkout"
  vekctl_path=./build/release/bin/vekctl
  boot_timeout=3600
else
  cd "$work"
  vekctl_path="$bin/vekctl"
  boot_timeout=60
fi

demo_out=""
readme_curl=""
ran_service=0
for cmd in "${commands[@]}"; do
  case "$cmd" in
    "make run")
      if [[ "$full" == 1 ]]; then
        LISTEN_ADDR="127.0.0.1:$port" setsid make run >"$work/service.log" 2>&1 &
      else
        # What "make run" ends in: the service with its defaults, on the chosen port.
        LISTEN_ADDR="127.0.0.1:$port" setsid "$bin/vek-verify" >"$work/service.log" 2>&1 &
      fi
      svc_pgid=$!
      for _ in $(seq 1 $((boot_timeout * 2))); do
        if curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; then ran_service=1; break; fi
        kill -0 "$svc_pgid" 2>/dev/null || { cat "$work/service.log" >&2; fail "service exited"; }
        sleep 0.5
      done
      [[ "$ran_service" == 1 ]] || { tail -50 "$work/service.log" >&2; fail "service did not answer"; }
      ;;
    "./build/release/bin/vekctl demo")
      demo_out=$("$vekctl_path" demo)
      printf '%s\n' "$demo_out" >&2
      ;;
    curl*)
      # Run as written, from where the commands before it ran (only the port may differ).
      [[ -n "$demo_out" ]] || fail "the quick start sends the bundle before vekctl demo wrote it"
      readme_curl=$cmd
      answer=$(bash -c "${cmd/127.0.0.1:8080/127.0.0.1:$port}")
      printf 'quickstart: answer: %s\n' "$answer" >&2
      [[ "$answer" == *'"valid":true'* ]] || fail "the verdict is not valid"
      ;;
    *)
      fail "the quick start has a command this test does not know: $cmd"
      ;;
  esac
done
[[ "$ran_service" == 1 ]] || fail "the quick start never starts the service"
[[ -n "$demo_out" ]] || fail "the quick start never runs vekctl demo"
[[ -n "$readme_curl" ]] || fail "the quick start never sends the bundle"

# What vekctl demo prints is what the README says.
curl_line=$(printf '%s\n' "$demo_out" | sed -n 's/^  \(curl .*\)$/\1/p' | head -n 1)
[[ "$curl_line" == "$readme_curl" ]] ||
  fail "vekctl demo prints '$curl_line', the README says '$readme_curl'"
echo "quickstart: ok"
