#!/usr/bin/env bash
# The Debian package, made from this build tree's binaries (cpack installs, it does not
# compile): its name and control fields, every file with its mode, the conffile and the
# maintainer scripts, the state directory, both units (the single one and the template for
# several instances) with their paths and systemd's own check of them, the manual pages,
# lintian's verdict (no errors or warnings, and neither missing hardening nor a missing
# manual page), and the packaged binaries run from the extracted tree: vekctl --version, and
# vek-verify answering /healthz on a loopback port and stopping cleanly on SIGTERM.
#   package_test.sh BUILD_DIR VERSION
# Exit status 77 (skipped) when the Debian tools it needs are not installed.
set -euo pipefail

build=${1:?build directory}
version=${2:?project version}

for tool in cpack dpkg-deb dpkg-shlibdeps file lintian python3 curl man; do
  if ! command -v "$tool" >/dev/null; then
    echo "package: $tool is not installed (scripts/install-deps --test); skipped"
    exit 77
  fi
done

work=$(mktemp -d)
svc_pid=""
cleanup() {
  if [[ -n "$svc_pid" ]]; then
    kill -KILL "$svc_pid" 2>/dev/null || true
    wait "$svc_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package: $*" >&2
  exit 1
}

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
arch=$(dpkg --print-architecture)
deb="$work/out/vek-verify_${version}_${arch}.deb"
[[ -f "$deb" ]] || fail "expected $(basename "$deb"), cpack wrote: $(ls "$work/out")"

# Control fields; Depends shows that the libraries' packages were found.
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == vek-verify ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version), want $version"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for dep in adduser libc6 libstdc++6 libssl3 libcurl4 libhiredis libcrypto++; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

# Every file with its mode and owner, and nothing else; directories 0755.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
want=$(sort <<'LIST'
-rw------- root/root ./etc/vek-verify/env
-rw-r--r-- root/root ./usr/lib/systemd/system/vek-verify.service
-rw-r--r-- root/root ./usr/lib/systemd/system/vek-verify@.service
-rw-r--r-- root/root ./usr/share/doc/vek-verify/README.md
-rw-r--r-- root/root ./usr/share/doc/vek-verify/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vek-verify/copyright
-rw-r--r-- root/root ./usr/share/doc/vek-verify/openapi.yaml
-rw-r--r-- root/root ./usr/share/lintian/overrides/vek-verify
-rw-r--r-- root/root ./usr/share/man/man1/vek-verify.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/vekctl.1.gz
-rwxr-xr-x root/root ./usr/bin/vek-verify
-rwxr-xr-x root/root ./usr/bin/vekctl
LIST
)
if [[ "$files" != "$want" ]]; then
  diff <(echo "$want") <(echo "$files") >&2 || true
  fail "the package's files differ from the expected list (< expected, > packaged)"
fi
odd_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[[ -z "$odd_dirs" ]] || fail "directories not 0755 root: $odd_dirs"
# The state directory belongs to the package (its owner and mode are postinst's to set).
dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qx './var/lib/vek-verify/' ||
  fail "the package does not ship /var/lib/vek-verify"

# The settings file is the one conffile; the maintainer scripts are executable shell that
# parses.
dpkg-deb -e "$deb" "$work/control"
[[ "$(cat "$work/control/conffiles")" == "/etc/vek-verify/env" ]] ||
  fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [[ -x "$work/control/$script" ]] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done

# The units name the packaged binary, settings files, user and state directories; the
# template gives each instance its own settings file and state directory.
dpkg-deb -x "$deb" "$work/root"
units="$work/root/usr/lib/systemd/system"
unit_has() {  # unit line...
  local unit=$1
  shift
  for line in "$@"; do
    grep -qxF "$line" "$units/$unit" || fail "$unit lacks $line"
  done
  ! grep -q '^DynamicUser=' "$units/$unit" || fail "$unit asks for a dynamic user"
}
unit_has vek-verify.service ExecStart=/usr/bin/vek-verify EnvironmentFile=/etc/vek-verify/env \
  User=vek-verify StateDirectory=vek-verify
unit_has vek-verify@.service ExecStart=/usr/bin/vek-verify \
  'EnvironmentFile=/etc/vek-verify/%i.env' User=vek-verify 'StateDirectory=vek-verify/%i'
# systemd's own check of both (an instance of the template), with the packaged binary.
if command -v systemd-analyze >/dev/null; then
  mkdir "$work/units"
  for unit in vek-verify.service vek-verify@.service; do
    sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" "$units/$unit" \
      >"$work/units/${unit/@./@a.}"
  done
  said=$(systemd-analyze verify --man=no "$work/units/vek-verify.service" \
    "$work/units/vek-verify@a.service" 2>&1) || fail "systemd-analyze verify: $said"
  [[ -z "$said" ]] || fail "systemd-analyze verify: $said"
fi

# The manual pages render without a warning and name their program.
for page in vek-verify vekctl; do
  text=$(MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [[ -z "$text" ]] || fail "man $page: $text"
  MANWIDTH=80 man -l "$work/root/usr/share/man/man1/$page.1.gz" 2>/dev/null | grep -q "^ *$page -" ||
    fail "man $page has no NAME line for $page"
done
MANWIDTH=80 man -l "$work/root/usr/share/man/man1/vekctl.1.gz" 2>/dev/null |
  grep -q "vekctl delegate" || fail "man vekctl lacks the options of vekctl delegate"

# lintian, with its informational tags shown: no error or warning, and none of the tags of
# a binary built without hardening or shipped without a manual page.
lintian -I --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || lintian_rc=$?
sed 's/^/  lintian: /' "$work/lintian.log"
[[ ${lintian_rc:-0} -eq 0 ]] || fail "lintian reports errors or warnings"
if grep -E 'hardening-no-|no-manual-page' "$work/lintian.log"; then
  fail "lintian reports missing hardening or a missing manual page"
fi

# The packaged binaries, run from the extracted tree with a clean environment.
got=$(env -i "$work/root/usr/bin/vekctl" --version)
[[ "$got" == "vekctl $version" ]] || fail "vekctl --version: $got"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env -i LISTEN_ADDR="127.0.0.1:$port" "$work/root/usr/bin/vek-verify" >"$work/service.log" 2>&1 &
svc_pid=$!
answer=""
for _ in $(seq 1 100); do
  if answer=$(curl -fsS "http://127.0.0.1:$port/healthz" 2>/dev/null); then break; fi
  kill -0 "$svc_pid" 2>/dev/null || { cat "$work/service.log" >&2; fail "vek-verify exited"; }
  sleep 0.1
done
[[ "$answer" == '{"status":"ok"}' ]] || { cat "$work/service.log" >&2; fail "/healthz answered: $answer"; }
kill -TERM "$svc_pid"
rc=0
wait "$svc_pid" || rc=$?
svc_pid=""
[[ $rc -eq 0 ]] || { cat "$work/service.log" >&2; fail "vek-verify exited $rc on SIGTERM"; }
echo "package: ok ($(basename "$deb"))"
