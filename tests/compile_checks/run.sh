#!/usr/bin/env bash
# Compiles waits.cpp with clang's lock analysis once per case: case 0 must compile, and each
# other case must be refused for lacking the right to wait (not for any other fault).
#
#   run.sh CLANG++ SOURCE_DIR
set -uo pipefail
compiler=$1
sources=$2
here=$(dirname "$0")
read -r -a flags <<<"$(pkg-config --cflags libpipewire-0.3)"
compile() {
  "$compiler" -std=c++20 -fsyntax-only -Wthread-safety -Werror -I "$sources" "${flags[@]}" -DCASE="$1" \
    "$here/waits.cpp" 2>&1
}
status=0
if ! out=$(compile 0); then
  echo "case 0 (waits where it may) does not compile:" >&2
  echo "$out" >&2
  status=1
fi
for c in 1 2 3 4; do
  if out=$(compile "$c"); then
    echo "case $c compiles, but it waits without the right to" >&2
    status=1
  elif ! grep -q "requires holding .*'waitPermit'" <<<"$out" || [ "$(grep -c 'error:' <<<"$out")" != 1 ]; then
    echo "case $c is refused, but not (only) for the right to wait:" >&2
    echo "$out" >&2
    status=1
  fi
done
[ $status = 0 ] && echo "compile checks: the right to wait holds in every case"
exit $status
