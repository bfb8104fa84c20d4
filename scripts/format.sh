#!/usr/bin/env bash
# Lays out every C++ file of the repository with clang-format (.clang-format is the layout).
# With --check, changes nothing and fails when a file is not laid out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
