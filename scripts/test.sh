#!/usr/bin/env bash
# Sets up and runs every test: installs dependencies, builds, runs the unit and end-to-end
# tests (the latter against a private PipeWire graph and a private PulseAudio server that the
# tests start themselves), the unit tests again under ASan+UBSan and TSan, each fuzz target
# for a bounded time, and the README's examples on both servers.
#   FUZZ_SECONDS   seconds per fuzz target (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

stage() { printf '\n==== %s\n' "$*"; }

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

stage "unit and end-to-end tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

stage "sanitizers"
JOBS=$jobs scripts/sanitize.sh

stage "fuzzing"
JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

if [ -x scripts/readme-examples.sh ]; then
  stage "README examples"
  README_EXAMPLES_BUILD_DIR=build scripts/readme-examples.sh
fi
