#!/usr/bin/env bash
# Sets the machine up, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test, then runs the concurrency tests again under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLBEACON_BUILD_DIR:-$root/build}"
jobs=$(nproc)

"$root/scripts/setup.sh"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}"

cmake -S "$root" -B "$build/test" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUILLBEACON_SANITIZE=ON -DQUILLBEACON_WERROR=ON
cmake --build "$build/test"

cmake -S "$root" -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUILLBEACON_TSAN=ON -DQUILLBEACON_WERROR=ON -DQUILLBEACON_BENCH=OFF
cmake --build "$build/tsan"

echo "== ThreadSanitizer: concurrency tests"
ctest --test-dir "$build/tsan" --output-on-failure -j "$jobs" -L concurrency
echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
ctest --test-dir "$build/test" --output-on-failure -j "$jobs"
