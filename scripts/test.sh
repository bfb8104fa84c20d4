#!/usr/bin/env bash
# Sets the machine up, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLBEACON_BUILD_DIR:-$root/build/test}"

"$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DQUILLBEACON_SANITIZE=ON \
  -DQUILLBEACON_WERROR=ON
cmake --build "$build"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
