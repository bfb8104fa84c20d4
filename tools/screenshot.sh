#!/usr/bin/env bash
# Renders each page window's page, from the page archive the build packs, in headless chromium
# through the program's page engine, and saves one picture per window:
# ./tools/screenshot.sh [folder] (default build/screens), for example build/screens/connect.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLBEACON_BUILD_DIR:-$root/build}/dev"
out=$(realpath -m "${1:-$root/build/screens}")
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" --target QuillbeaconProgramPagesTests
mkdir -p "$out"
QUILLBEACON_SCREENS="$out" "$build/bin/QuillbeaconProgramPagesTests" \
  --gtest_filter='ProgramPagesTest.EachWindowsPageRendersAsAPicture'
echo "screenshots: $out"
