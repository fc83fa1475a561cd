#!/usr/bin/env bash
# The Debian packages, made from this build tree (cpack installs, it does not compile):
# vek-verify (the service and vekctl), libvek0 (the shared library, named after its SONAME)
# and libvek-dev (headers, static library, CMake package, vek.pc). For each: its control
# fields, every file with its mode, and lintian's verdict (no errors or warnings, neither
# missing hardening nor a missing manual page). For vek-verify also the conffile and the
# maintainer scripts, the state directory, both units (the single one and the template for
# several instances) with their paths and systemd's own check of them, the manual pages, and
# the packaged binaries run from the extracted tree: vekctl --version, and vek-verify
# answering /healthz on a loopback port and stopping cleanly on SIGTERM. For libvek0 its
# shlibs entry and ldconfig trigger in place of maintainer scripts.
#   package_test.sh BUILD_DIR VERSION
# Exit status 77 (skipped) when the Debian tools it needs are not installed.
set -euo pipefail

build=${1:?build directory}
version=${2:?project version}

for tool in cpack dpkg-deb dpkg-shlibdeps file lintian python3 curl man readelf; do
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
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debs=()
for package in vek-verify libvek0 libvek-dev; do
  debs+=("$work/out/${package}_${version}_${arch}.deb")
  [[ -f "${debs[-1]}" ]] || fail "expected $(basename "${debs[-1]}"), cpack wrote: $(ls "$work/out")"
done
deb=${debs[0]}

# Control fields: name, version, architecture and what each depends on (dpkg-shlibdeps
# found the libraries' packages). The programs link the verifier statically: vek-verify
# does not depend on libvek0.
has_fields() {  # package depends-on... [-- not-depends-on...]
  local package=$1 file="$work/out/${1}_${version}_${arch}.deb" dep depends absent=0
  shift
  [[ "$(dpkg-deb -f "$file" Package)" == "$package" ]] || fail "$file: wrong Package"
  [[ "$(dpkg-deb -f "$file" Version)" == "$version" ]] || fail "$package: Version is not $version"
  [[ "$(dpkg-deb -f "$file" Architecture)" == "$arch" ]] || fail "$package: Architecture"
  depends=$(dpkg-deb -f "$file" Depends)
  for dep in "$@"; do
    if [[ "$dep" == -- ]]; then absent=1; continue; fi
    if [[ $absent -eq 0 && "$depends" != *"$dep"* ]]; then fail "$package Depends lacks $dep: $depends"; fi
    if [[ $absent -eq 1 && "$depends" == *"$dep"* ]]; then fail "$package Depends has $dep: $depends"; fi
  done
}
has_fields vek-verify adduser libc6 libstdc++6 libssl3 libcurl4 libhiredis libcrypto++ -- libvek
has_fields libvek0 libc6 libstdc++6 libssl3 libcurl4 libhiredis libcrypto++
has_fields libvek-dev "libvek0 (= $version)" libssl-dev libcurl4-openssl-dev libhiredis-dev \
  libcrypto++-dev

# Every file of a package with its mode and owner (links with their target), and nothing
# else; directories 0755 root.
has_files() {  # package, the expected list on standard input
  local file="$work/out/${1}_${version}_${arch}.deb" files want odd_dirs
  files=$(dpkg-deb -c "$file" | awk '$1 !~ /^d/ { print $1, $2, $6, $7, $8 }' |
    sed -E 's/ +$//; s/(vek(-static)?-targets)-[a-z]+\.cmake$/\1-CONFIG.cmake/' | sort)
  want=$(sed "s|@LIB@|usr/lib/$multiarch|g" | sort)
  if [[ "$files" != "$want" ]]; then
    diff <(echo "$want") <(echo "$files") >&2 || true
    fail "$1's files differ from the expected list (< expected, > packaged)"
  fi
  odd_dirs=$(dpkg-deb -c "$file" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
  [[ -z "$odd_dirs" ]] || fail "$1: directories not 0755 root: $odd_dirs"
}
has_files vek-verify <<'LIST'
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
has_files libvek0 <<LIST
lrwxrwxrwx root/root ./@LIB@/libvek.so.0 -> libvek.so.$version
-rw-r--r-- root/root ./@LIB@/libvek.so.$version
-rw-r--r-- root/root ./usr/share/doc/libvek0/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/libvek0/copyright
LIST
has_files libvek-dev <<'LIST'
-rw-r--r-- root/root ./usr/include/vek/protected_route.h
-rw-r--r-- root/root ./usr/include/vek/vek.h
-rw-r--r-- root/root ./usr/include/vek/verifier.h
-rw-r--r-- root/root ./@LIB@/cmake/vek/vek-static-targets-CONFIG.cmake
-rw-r--r-- root/root ./@LIB@/cmake/vek/vek-static-targets.cmake
-rw-r--r-- root/root ./@LIB@/cmake/vek/vek-targets-CONFIG.cmake
-rw-r--r-- root/root ./@LIB@/cmake/vek/vek-targets.cmake
-rw-r--r-- root/root ./@LIB@/cmake/vek/vekConfig.cmake
-rw-r--r-- root/root ./@LIB@/cmake/vek/vekConfigVersion.cmake
-rw-r--r-- root/root ./@LIB@/libvek.a
lrwxrwxrwx root/root ./@LIB@/libvek.so -> libvek.so.0
-rw-r--r-- root/root ./@LIB@/pkgconfig/vek.pc
-rw-r--r-- root/root ./usr/share/doc/libvek-dev/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/libvek-dev/copyright
LIST
# The state directory belongs to the service's package (postinst sets its owner and mode).
dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qx './var/lib/vek-verify/' ||
  fail "vek-verify does not ship /var/lib/vek-verify"

# libvek0 is named after the library's SONAME; programs built against it depend on it
# through its shlibs entry, and the loader's cache is refreshed by the ldconfig trigger
# (no maintainer scripts).
dpkg-deb -x "${debs[1]}" "$work/runtime"
soname=$(readelf -d "$work/runtime/usr/lib/$multiarch/libvek.so.$version" |
  sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == libvek.so.0 ]] || fail "libvek's SONAME is $soname, the package is libvek0"
dpkg-deb -e "${debs[1]}" "$work/runtime-control"
[[ "$(cat "$work/runtime-control/shlibs")" == "libvek 0 libvek0 (>= $version)" ]] ||
  fail "libvek0 shlibs: $(cat "$work/runtime-control/shlibs")"
[[ "$(cat "$work/runtime-control/triggers")" == "activate-noawait ldconfig" ]] ||
  fail "libvek0 triggers: $(cat "$work/runtime-control/triggers")"
for script in preinst postinst prerm postrm; do
  [[ ! -e "$work/runtime-control/$script" ]] || fail "libvek0 has a $script"
done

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
lintian -I --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1 || lintian_rc=$?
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
for _ in $(seq 1 300); do  # up to 30 s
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
echo "package: ok ($(cd "$work/out" && echo *.deb))"
