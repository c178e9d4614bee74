#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it with the
# repository's .clang-format, and names the differences.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror; then
  echo "format: the files above differ from clang-format's output (clang-format -i <file> fixes them)" >&2
  exit 1
fi
echo "format: every tracked C++ file is formatted"
