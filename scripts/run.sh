#!/usr/bin/env bash
# Sets the machine up, builds the programs and runs the main program in the foreground.
# It runs until it receives the exit message or SIGTERM/SIGINT (Ctrl-C); its debug log is
# Quillbeacon.log in the data folder ($XDG_DATA_HOME/Quillbeacon, ~/.local/share/Quillbeacon).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLBEACON_BUILD_DIR:-$root/build}/release"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLBEACON_TESTS=OFF \
  -DQUILLBEACON_BENCH=OFF >/dev/null
cmake --build "$build" --target Quillbeacon
exec "$build/bin/Quillbeacon" "$@"
