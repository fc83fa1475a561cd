#!/usr/bin/env bash
# cmake --install of this build tree into a scratch DESTDIR, under the default prefix and
# another one: the files and their modes, the library's links, the unit's and vek.pc's paths
# following the prefix, and the settings file left as the operator edited it by a second
# install.
#   install_test.sh BUILD_DIR VERSION
set -euo pipefail

build=${1:?build directory}
version=${2:?project version}
# The libraries' directory under the prefix (Debian's multiarch one where the build chose it).
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "install: $*" >&2
  exit 1
}

install_to() {  # prefix
  DESTDIR="$work/root" cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install --prefix $1 failed"; }
}

for prefix in /usr/local /opt/vek; do
  install_to "$prefix"
  root="$work/root$prefix"
  # The CMake package's per-configuration files are named after the build type.
  files=$(cd "$work/root" && find ".$prefix" -type f -printf '%m %p\n' |
    sed -E 's/(vek(-static)?-targets)-[a-z]+\.cmake$/\1-CONFIG.cmake/' | sort)
  # The manual pages are built where help2man is installed (make test installs it).
  pages=""
  [[ -d "$build/man" ]] && pages="644 .$prefix/share/man/man1/vek-verify.1.gz
644 .$prefix/share/man/man1/vekctl.1.gz"
  want=$(grep -v '^$' <<LIST | sort
600 .$prefix/etc/vek-verify/env
644 .$prefix/include/vek/protected_route.h
644 .$prefix/include/vek/vek.h
644 .$prefix/include/vek/verifier.h
644 .$prefix/$libdir/cmake/vek/vek-static-targets-CONFIG.cmake
644 .$prefix/$libdir/cmake/vek/vek-static-targets.cmake
644 .$prefix/$libdir/cmake/vek/vek-targets-CONFIG.cmake
644 .$prefix/$libdir/cmake/vek/vek-targets.cmake
644 .$prefix/$libdir/cmake/vek/vekConfig.cmake
644 .$prefix/$libdir/cmake/vek/vekConfigVersion.cmake
644 .$prefix/$libdir/libvek.a
644 .$prefix/$libdir/libvek.so.$version
644 .$prefix/$libdir/pkgconfig/vek.pc
644 .$prefix/lib/systemd/system/vek-verify.service
644 .$prefix/lib/systemd/system/vek-verify@.service
644 .$prefix/share/doc/vek-verify/README.md
644 .$prefix/share/doc/vek-verify/openapi.yaml
755 .$prefix/bin/vek-verify
755 .$prefix/bin/vekctl
$pages
LIST
)
  if [[ "$files" != "$want" ]]; then
    diff <(echo "$want") <(echo "$files") >&2 || true
    fail "files under $prefix differ from the expected list (< expected, > installed)"
  fi
  unit="$root/lib/systemd/system/vek-verify.service"
  for line in "ExecStart=$prefix/bin/vek-verify" "EnvironmentFile=$prefix/etc/vek-verify/env"; do
    grep -qx "$line" "$unit" || fail "the unit under $prefix lacks $line"
  done
  grep -qxF "EnvironmentFile=$prefix/etc/vek-verify/%i.env" "${unit%.service}@.service" ||
    fail "the template unit under $prefix does not read $prefix/etc/vek-verify/%i.env"
  links=$(cd "$root/$libdir" && find . -maxdepth 1 -type l -printf '%p -> %l\n' | sort)
  [[ "$links" == "./libvek.so -> libvek.so.0
./libvek.so.0 -> libvek.so.$version" ]] || fail "library links under $prefix: $links"
  grep -qx "prefix=$prefix" "$root/$libdir/pkgconfig/vek.pc" || fail "vek.pc under $prefix: wrong prefix"
done
# Only a /usr install (the package's) makes the state directory.
[[ ! -e "$work/root/var" ]] || fail "an install under a prefix wrote $(cd "$work/root" && find var)"

# An operator's settings survive a second install.
env_file="$work/root/usr/local/etc/vek-verify/env"
echo "VEK_ADMIN_TOKEN=kept" >>"$env_file"
chmod 0640 "$env_file"
install_to /usr/local
grep -qx "VEK_ADMIN_TOKEN=kept" "$env_file" || fail "a second install overwrote the settings"
[[ "$(stat -c %a "$env_file")" == 640 ]] || fail "a second install changed the settings' mode"
echo "install: ok"
