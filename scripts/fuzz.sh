#!/usr/bin/env bash
# Sets the machine up, builds the fuzz targets (clang++-16, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, several side by side. Fails on
# any finding: a crash, a sanitizer report, a leak, a time-out or running out of memory.
#
#   scripts/fuzz.sh [seconds] [target]
#
# seconds: per target (30 without it); target: one of the names below (all without it).
# QUILLBEACON_FUZZ_JOBS sets how many run at once (half the cores without it). What each run
# found new is kept in <build>/fuzz/work/<target> and given to the next run; a finding is kept
# in <build>/fuzz/findings and its log in <build>/fuzz/logs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLBEACON_BUILD_DIR:-$root/build}/fuzz"
seconds="${1:-30}"
only="${2:-}"
targets=(FuzzJson FuzzUnicode FuzzExif FuzzImage FuzzCrackUrl FuzzCrossProcess FuzzIconFile
  FuzzPackageReader FuzzDevToolsPipe)

if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: seconds must be a positive whole number, not '$seconds'" >&2
  exit 2
fi
if [ -n "$only" ]; then
  if [[ " ${targets[*]} " != *" $only "* ]]; then
    echo "fuzz: no target '$only'; the targets are ${targets[*]}" >&2
    exit 2
  fi
  targets=("$only")
fi

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DQUILLBEACON_FUZZ=ON
cmake --build "$build"

jobs="${QUILLBEACON_FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/findings" "$build/logs"

# One target: new inputs go to its work folder, the build's seeds are only read.
run() {
  local target=$1
  mkdir -p "$build/work/$target"
  "$build/bin/$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=3072 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    "$build/work/$target" "$build/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1
}

declare -A pids=()
failed=()
finish() {
  local target=$1
  if wait "${pids[$target]}"; then
    echo "fuzz: $target: nothing found ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' \
      "$build/logs/$target.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $target: FOUND A FAULT; the end of $build/logs/$target.log:" >&2
    tail -n 40 "$build/logs/$target.log" >&2
    failed+=("$target")
  fi
  unset "pids[$target]"
}

echo "fuzz: ${targets[*]} for ${seconds} s each, $jobs at a time"
for target in "${targets[@]}"; do
  while [ "${#pids[@]}" -ge "$jobs" ]; do
    wait -n || true
    for running in "${!pids[@]}"; do
      kill -0 "${pids[$running]}" 2>/dev/null || finish "$running"
    done
  done
  run "$target" &
  pids[$target]=$!
done
for running in "${!pids[@]}"; do
  finish "$running"
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs in $build/findings" >&2
  exit 1
fi
