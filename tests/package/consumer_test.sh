#!/usr/bin/env bash
# Programs outside this project built against an installed vek, as a user would build them:
# `cmake --install` of the runtime and development components into a scratch prefix; the
# public headers alone, compiled strictly, including no dependency's header; the C example
# through pkg-config (shared, then static), the C++ example through find_package (shared,
# then static); each run on a bundle minted by vekctl (did:key, verified offline).
#   consumer_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=${1:?source directory}
build=${2:?build directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
warn=(-Wall -Wextra -Werror -pedantic)

fail() {
  echo "consumer: $*" >&2
  exit 1
}

for component in runtime development; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install --component $component failed"; }
done

# Each public header compiles on its own, as C++17 and C++23 (and vek.h as C), and pulls in
# nothing but the standard library and vek's own headers.
for header in "$prefix"/include/vek/*.h; do
  name=vek/$(basename "$header")
  for std in c++17 c++23; do
    echo "#include <$name>" | g++ -std=$std "${warn[@]}" -I"$prefix/include" -x c++ - \
      -fsyntax-only || fail "$name does not compile alone as $std"
  done
  deps=$(echo "#include <$name>" | g++ -std=c++17 -I"$prefix/include" -x c++ - -M -MT x |
    tr ' \\' '\n\n' | grep -E 'boost|openssl|cryptopp|crypto\+\+|curl|hiredis' || true)
  [[ -z "$deps" ]] || fail "$name includes a dependency's headers: $deps"
done
for std in c99 c11; do
  echo "#include <vek/vek.h>" | gcc -std=$std "${warn[@]}" -I"$prefix/include" -x c - \
    -fsyntax-only || fail "vek/vek.h does not compile as $std"
done

"$build/bin/vekctl" demo --dir "$work/demo" >"$work/demo.log" 2>&1 ||
  { cat "$work/demo.log" >&2; fail "vekctl demo failed"; }
bundle="$work/demo/bundle.json"

# The example's two attempts: allowed, then refused as a replay.
check_run() {  # name program...
  local name=$1
  shift
  local out rc=0
  out=$("$@" "$bundle" 2>"$work/$name.err") || rc=$?
  [[ $rc -eq 0 ]] || { cat "$work/$name.err" >&2; fail "$name exited $rc: $out"; }
  grep -q '^attempt 1: allowed, status 200$' <<<"$out" || fail "$name, first attempt: $out"
  grep -q '^attempt 2: refused, status 409, code REPLAY_DETECTED' <<<"$out" ||
    fail "$name, second attempt: $out"
}

# The program links libvek alone: its dependencies are the library's own.
needs_only_vek() {  # binary
  local needed
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v -E '^(libc|libm|libgcc_s|libstdc\+\+)\.so' | tr '\n' ' ')
  [[ "$needed" == "libvek.so.0 " ]] || fail "$(basename "$1") needs $needed, want libvek.so.0 alone"
}

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# shellcheck disable=SC2046
gcc -std=c11 "${warn[@]}" $(pkg-config --cflags vek) "$src/examples/c/verify.c" \
  -o "$work/verify_c" $(pkg-config --libs vek) || fail "the C example does not build"
needs_only_vek "$work/verify_c"
LD_LIBRARY_PATH="$prefix/$libdir" check_run "C (shared)" "$work/verify_c"

# Statically: libvek.a with what vek.pc lists for it, its dependencies linked as shared
# libraries (`pkg-config --static` would also ask for static archives of libcurl's own
# dependencies, which Debian does not ship).
requires=$(pkg-config --print-requires-private vek | awk '{print $1}')
# shellcheck disable=SC2086
static_libs="$prefix/$libdir/libvek.a $(pkg-config --libs $requires) \
  $(sed -n 's/^Libs.private: //p' "$PKG_CONFIG_PATH/vek.pc")"
# shellcheck disable=SC2046,SC2086
gcc -std=c11 "${warn[@]}" $(pkg-config --cflags vek) "$src/examples/c/verify.c" \
  -o "$work/verify_c_static" $static_libs || fail "the C example does not link statically"
readelf -d "$work/verify_c_static" | grep -q 'libvek' && fail "the static C example needs libvek.so"
check_run "C (static)" "$work/verify_c_static"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$src/examples/cpp" -B "$work/cpp" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DVEK_EXAMPLE_STATIC=ON "-DCMAKE_CXX_FLAGS=${warn[*]}" >"$work/cpp.log" 2>&1 ||
  { cat "$work/cpp.log" >&2; fail "the C++ example does not configure"; }
cmake --build "$work/cpp" >>"$work/cpp.log" 2>&1 ||
  { cat "$work/cpp.log" >&2; fail "the C++ example does not build"; }
needs_only_vek "$work/cpp/verify"
check_run "C++ (shared)" "$work/cpp/verify"
readelf -d "$work/cpp/verify_static" | grep -q 'libvek' && fail "verify_static needs libvek.so"
check_run "C++ (static)" "$work/cpp/verify_static"
echo "consumer: ok"
