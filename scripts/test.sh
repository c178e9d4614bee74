#!/usr/bin/env bash
# Sets up and runs every test: installs dependencies, checks the formatting, builds with
# warnings as errors in Release (every target: the build a package ships, and the one that
# optimises hardest and so warns differently), runs clang-tidy over src/, runs the unit,
# integration (against a private PipeWire graph or PulseAudio server of their own) and end-to-end tests on it
# (the latter against private PipeWire graphs of both stacks, Debian 12's 0.3.65 and 1.4
# unpacked into the build tree, side by side, and private PulseAudio servers, which the
# tests start themselves), runs the unit and integration tests again under ASan+UBSan and
# TSan (clang, -Wthread-safety), each fuzz target for a bounded time, and the README's
# examples on every server.
#   FUZZ_SECONDS   seconds per fuzz target (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

stage() { printf '\n==== %s (at %d s)\n' "$*" "$SECONDS"; }

stage "formatting"
scripts/check-format.sh

stage "release build"
cmake --preset release -DCAT_WERROR=ON
cmake --build build-release -j "$jobs"

# After the build, so that code which does not compile is reported by the compiler, and
# before the long test runs, so that a finding fails the command in under a minute.
stage "clang-tidy"
JOBS=$jobs scripts/tidy.sh

stage "unit, integration and end-to-end tests"
ctest --test-dir build-release --output-on-failure -j "$jobs" --timeout 600

stage "sanitizers"
JOBS=$jobs scripts/sanitize.sh

stage "fuzzing"
JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

if [ -x scripts/readme-examples.sh ]; then
  stage "README examples"
  README_EXAMPLES_BUILD_DIR=build-release scripts/readme-examples.sh
fi
