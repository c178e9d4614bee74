#!/usr/bin/env bash
# Runs clang-tidy 14 with the repository's .clang-tidy over every source file under src/, in
# parallel, and fails on any warning, naming it. The flags come from a clang build tree of
# its own, build-tidy (clang-tidy parses as clang does, and the tree stays clear of the
# presets'), with the tests and benchmarks off since only src/ is checked. Nothing under src/
# is generated, so configuring is enough: nothing is built.
#   JOBS   clang-tidy processes at once (default: the number of CPUs)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
build="build-tidy"
tidy=clang-tidy-14

# A Debug tree: the asserts stay in, and the static analyser reasons from them. Configuring
# again is cheap and keeps compile_commands.json in step with the source lists.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCAT_BUILD_TESTS=OFF -DCAT_BUILD_BENCH=OFF -DCAT_BUILD_FUZZ=OFF >/dev/null

mapfile -t sources < <(find src -name '*.cpp' | LC_ALL=C sort)
# A file the build does not compile (a backend whose library is missing) would have no flags
# and go unchecked; say so instead.
for f in "${sources[@]}"; do
  if ! grep -qF "\"file\": \"$PWD/$f\"" "$build/compile_commands.json"; then
    echo "tidy: $f is not in $build/compile_commands.json (is its backend's library installed?)" >&2
    exit 1
  fi
done

# xargs rather than run-clang-tidy-14: the same parallel run, and each file's findings are
# printed whole, with nothing around them but the compiler's count line taken out.
# shellcheck disable=SC2016
if ! printf '%s\0' "${sources[@]}" | xargs -0 -r -n 1 -P "$jobs" sh -c '
  out=$("$0" -p "$1" --quiet --warnings-as-errors="*" "$2" 2>&1) && exit 0
  printf "%s\n" "$out" | grep -v "^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$" >&2
  exit 1' "$tidy" "$build"; then
  echo "tidy: clang-tidy found the faults above in src/ (the checks are in .clang-tidy)" >&2
  exit 1
fi
echo "tidy: clang-tidy finds nothing in the ${#sources[@]} source files under src/"
