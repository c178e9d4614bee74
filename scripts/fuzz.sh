#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time from its seed corpus, as many at once as there are
# cores. Prints each target's execution count; any crash, leak, timeout or failed check
# fails the run, and the input that caused it is kept under <build>/artifacts/<target>/.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Build tree: build-fuzz (BUILD_FUZZ overrides it). JOBS sets how many run at once.
# The seed corpora in fuzz/corpus/ are only read; what a run finds stays in the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
dir=${BUILD_FUZZ:-$root/build-fuzz}
jobs=${JOBS:-$(nproc)}

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# The preset fuzz (CMakePresets.json) holds the settings. A tree made before keeps its
# generator; the preset's settings are applied anew.
first=()
[ -f "$dir/CMakeCache.txt" ] || first=("${generator[@]}")
cmake --preset fuzz -B "$dir" "${first[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

run_target() {
  local name=$1
  local work="$dir/corpus/$name" artifacts="$dir/artifacts/$name/" log="$dir/logs/$name.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")" "fuzz/corpus/$name"
  rm -f "$artifacts"/*
  local flags=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -close_fd_mask=3
    -artifact_prefix="$artifacts")
  [ -f "fuzz/$name.dict" ] && flags+=(-dict="fuzz/$name.dict")
  if [ -f "fuzz/$name.flags" ]; then
    while read -r flag; do
      case $flag in '' | '#'*) ;; *) flags+=("$flag") ;; esac
    done <"fuzz/$name.flags"
  fi
  local status=0
  "$dir/fuzz/$name" "${flags[@]}" "$work" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  local executions
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  local found
  found=$(find "$artifacts" -type f | wc -l)
  if [ $status -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "fuzz: $name: FAILED (exit $status, $found artifact(s) in $artifacts), ${executions:-?} executions"
    grep -E -A30 '^==[0-9]+==ERROR|runtime error|fuzz check failed|ERROR: libFuzzer' "$log" | head -60
    return 1
  fi
  echo "fuzz: $name: ${executions:-0} executions in ${seconds} s, 0 crashes"
}

failed=0
running=0
for name in "${targets[@]}"; do
  [ -x "$dir/fuzz/$name" ] || { echo "fuzz: no such target: $name" >&2; failed=1; continue; }
  run_target "$name" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
