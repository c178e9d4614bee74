#!/usr/bin/env bash
# Builds the unit and integration tests twice more with clang (warnings as errors,
# -Wthread-safety), once with AddressSanitizer and UndefinedBehaviorSanitizer and once with
# ThreadSanitizer, and runs them. Any sanitizer
# report, from the test programs or from any child they start, fails the run.
#
#   scripts/sanitize.sh [asan] [tsan]     (both when none is named)
#
# Build trees: build-asan and build-tsan (BUILD_ASAN / BUILD_TSAN override them).
# JOBS sets the build and test parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=${JOBS:-$(nproc)}
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(asan tsan)

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

# The presets asan and tsan (CMakePresets.json) hold the settings: clang, warnings as
# errors (with -Wthread-safety), and unoptimised with line tables only. Reports need file
# and line, not full debug information; on two cores the ASan+UBSan build takes 134 s at
# -O0 against 218 s at -O1, and the slower tests (18 s against 10 s) do not make that up.
# A tree made before keeps its generator; the preset's settings are applied anew.
configure() {
  local dir=$1 preset=$2 first=()
  [ -f "$dir/CMakeCache.txt" ] || first=("${generator[@]}")
  cmake --preset "$preset" -B "$dir" "${first[@]}" >/dev/null
}

# Only the unit-test programs (and the program they run) are built.
# The rest of the arguments run the build (which runs the test programs to list them).
build() {
  local dir=$1 targets=() known
  shift
  # Read whole before it is searched: grep -q leaving a pipe early kills the generator with
  # SIGPIPE, which pipefail took for a missing target, and that program went unbuilt.
  known=$(cmake --build "$dir" --target help)
  for t in test_base test_cli test_audio test_listing test_capture test_platform test_integration; do
    if grep -Eq "(^|[ .:])$t([: ]|$)" <<<"$known"; then
      targets+=("$t")
    else
      echo "sanitize: $t is no target in $dir; not built" >&2
    fi
  done
  [ ${#targets[@]} -gt 0 ] || { echo "sanitize: no unit-test program to build" >&2; return 1; }
  echo "sanitize: building ${targets[*]} in $dir"
  "$@" cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

# TSan of clang 14 maps its shadow at fixed addresses and dies with "unexpected memory
# mapping" when the kernel randomises mmap with more than 28 bits. Running without
# address randomisation fixes that for any user; as root, lowering vm.mmap_rnd_bits for
# the run is the fallback where personality() is not permitted (some container profiles).
# The build runs the test programs too (to list their tests), so it runs the same way.
tsan_prefix=()
choose_tsan_prefix() {
  local probe
  probe=$(mktemp -d)
  printf '#include <thread>\nint main() { std::thread([] {}).join(); }\n' >"$probe/probe.cpp"
  clang++ -fsanitize=thread "$probe/probe.cpp" -o "$probe/probe"
  probe_ok() { "$@" "$probe/probe" >/dev/null 2>&1; }
  local chosen=1
  if probe_ok; then
    chosen=0
  elif command -v setarch >/dev/null 2>&1 && probe_ok setarch "$(uname -m)" -R; then
    tsan_prefix=(setarch "$(uname -m)" -R)
    echo "sanitize: TSan needs address randomisation off here; running the suite under setarch -R"
    chosen=0
  elif [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/mmap_rnd_bits ]; then
    saved_rnd_bits=$(cat /proc/sys/vm/mmap_rnd_bits)
    trap 'echo "$saved_rnd_bits" >/proc/sys/vm/mmap_rnd_bits' EXIT
    echo 28 >/proc/sys/vm/mmap_rnd_bits
    if probe_ok; then
      echo "sanitize: TSan needs vm.mmap_rnd_bits <= 28; lowered from $saved_rnd_bits for this run"
      chosen=0
    fi
  fi
  if [ $chosen -ne 0 ]; then
    echo "sanitize: ThreadSanitizer cannot run on this kernel:" >&2
    "$probe/probe" 2>&1 | head -3 >&2
  fi
  rm -rf "$probe"
  return $chosen
}

run_suite() {
  local name=$1 dir=$2
  local logs="$dir/sanitizer-reports"
  rm -rf "$logs"
  mkdir -p "$logs"
  # Reports go to files as well as failing the process, so that a report from a child
  # whose exit status a test does not look at still fails the run.
  local common="halt_on_error=1:log_path=$logs/report:log_exe_name=1"
  local status=0
  local prefix=()
  [ "$name" = tsan ] && prefix=("${tsan_prefix[@]}")
  ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1" \
  UBSAN_OPTIONS="$common:print_stacktrace=1" \
  TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
    "${prefix[@]}" ctest --test-dir "$dir" -L unit -j "$jobs" --output-on-failure --timeout 300 ||
    status=$?
  # The integration tests (against a private PipeWire graph of their own) run one at a time
  # after the rest: under a sanitizer and beside a full load of sanitized tests, the session
  # manager they depend on falls behind their time limits.
  ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1" \
  UBSAN_OPTIONS="$common:print_stacktrace=1" \
  TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
    "${prefix[@]}" ctest --test-dir "$dir" -L integration -j 1 --output-on-failure --timeout 300 || status=$?
  if compgen -G "$logs/report*" >/dev/null; then
    echo "sanitize: $name: sanitizer reports:" >&2
    for f in "$logs"/report*; do
      echo "--- $f" >&2
      cat "$f" >&2
    done
    status=1
  fi
  [ $status -eq 0 ] && echo "sanitize: $name: unit and integration tests passed, no sanitizer report"
  return $status
}

failed=0
for suite in "${suites[@]}"; do
  case $suite in
    asan)
      dir=${BUILD_ASAN:-$root/build-asan}
      configure "$dir" asan
      # A suite that does not build fails, and the other one still runs.
      if build "$dir"; then run_suite asan "$dir" || failed=1; else failed=1; fi
      ;;
    tsan)
      dir=${BUILD_TSAN:-$root/build-tsan}
      if choose_tsan_prefix && configure "$dir" tsan && build "$dir" "${tsan_prefix[@]}"; then
        run_suite tsan "$dir" || failed=1
      else
        failed=1
      fi
      ;;
    *)
      echo "sanitize: unknown suite $suite (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
exit $failed
