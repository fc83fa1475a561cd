#!/usr/bin/env bash
# The shared library's exported surface: its SONAME, and the dynamic symbols it defines (the
# C API and the documented C++ classes, demangled) against the expected list, one a line.
#   symbols_test.sh LIBRARY EXPECTED_LIST
set -euo pipefail
lib=${1:?library}
want=${2:?expected list}

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == libvek.so.0 ]] || { echo "symbols: SONAME is '$soname', want libvek.so.0" >&2; exit 1; }

# Defined dynamic symbols without the version node's own entry; one name per line, each once
# (a destructor's two variants demangle alike).
have=$(nm -D --defined-only "$lib" | awk '$2 != "A"' | cut -d' ' -f3- | c++filt |
  sed 's/@@*VEK_0$//' | LC_ALL=C sort -u)
if [[ "$have" != "$(LC_ALL=C sort -u "$want")" ]]; then
  diff <(LC_ALL=C sort -u "$want") <(echo "$have") >&2 || true
  echo "symbols: libvek.so exports other symbols than $want (< expected, > exported)" >&2
  exit 1
fi
# Every exported symbol carries the library's version node.
unversioned=$(nm -D --defined-only "$lib" | awk '$2 != "A"' | grep -v '@@VEK_0$' || true)
[[ -z "$unversioned" ]] || { echo "symbols: without version: $unversioned" >&2; exit 1; }
echo "symbols: ok ($(echo "$have" | wc -l) symbols)"
