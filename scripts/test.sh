#!/usr/bin/env bash
# Sets the machine up and runs the tests.
#
#   ./scripts/test.sh          builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs
#                              every test, then builds the concurrency tests with ThreadSanitizer
#                              and runs them again (what CI runs)
#   ./scripts/test.sh --fast   a plain Debug build in build/dev, without sanitizers, that also
#                              builds the benchmarks (it does not run them), then every test:
#                              the quick loop for day-to-day work
#
# Extra arguments after the mode go to ctest (for example -R Registry).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLBEACON_BUILD_DIR:-$root/build}"
jobs=$(nproc)
mode=full
if [ "${1:-}" = "--fast" ]; then
  mode=fast
  shift
fi

"$root/scripts/setup.sh"

configure() {  # configure <folder> <cmake options...>
  local folder=$1
  shift
  cmake -S "$root" -B "$build/$folder" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUILLBEACON_WERROR=ON -DQUILLBEACON_BENCH=OFF "$@" >/dev/null
}

if [ "$mode" = fast ]; then
  configure dev -DQUILLBEACON_BENCH=ON
  cmake --build "$build/dev"
  exec ctest --test-dir "$build/dev" --output-on-failure -j "$jobs" "$@"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:suppressions=$root/tests/tsan.supp}"

configure test -DQUILLBEACON_SANITIZE=ON
cmake --build "$build/test"
echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
ctest --test-dir "$build/test" --output-on-failure -j "$jobs" "$@"

configure tsan -DQUILLBEACON_TSAN=ON
cmake --build "$build/tsan" --target ConcurrencyTests
echo "== ThreadSanitizer: concurrency tests"
ctest --test-dir "$build/tsan" --output-on-failure -j "$jobs" -L concurrency "$@"
