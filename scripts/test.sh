#!/usr/bin/env bash
# Sets up and runs every test: installs dependencies, checks the formatting, builds with
# warnings as errors, runs the unit and end-to-end tests (the latter against a private
# PipeWire graph and a private PulseAudio server that the tests start themselves), builds
# every target once more in Release, runs the unit tests again under ASan+UBSan and TSan
# (clang, -Wthread-safety), each fuzz target for a bounded time, and the README's examples
# on both servers.
#   FUZZ_SECONDS   seconds per fuzz target (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

stage() { printf '\n==== %s (at %d s)\n' "$*" "$SECONDS"; }

stage "formatting"
scripts/check-format.sh

stage "build"
cmake --preset default -DCAT_WERROR=ON
cmake --build build -j "$jobs"

stage "unit and end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# Release optimises harder and so warns differently; building it (without running the tests
# a second time) keeps a plain Release build from breaking.
stage "release build"
cmake --preset release -DCAT_WERROR=ON >/dev/null
cmake --build build-release -j "$jobs"

stage "sanitizers"
JOBS=$jobs scripts/sanitize.sh

stage "fuzzing"
JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

if [ -x scripts/readme-examples.sh ]; then
  stage "README examples"
  README_EXAMPLES_BUILD_DIR=build scripts/readme-examples.sh
fi
