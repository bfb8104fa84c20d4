#!/usr/bin/env bash
# Renders the program's sign-in page, from the page archive the build packs, in headless
# chromium through the program's page engine and saves the picture:
# ./tools/screenshot.sh [file.png] (default build/page.png).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLBEACON_BUILD_DIR:-$root/build}/dev"
out=$(realpath -m "${1:-$root/build/page.png}")
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" --target QuillbeaconConnectPageTests
QUILLBEACON_SCREENSHOT="$out" "$build/bin/QuillbeaconConnectPageTests"
echo "screenshot: $out"
