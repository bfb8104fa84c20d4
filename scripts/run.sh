#!/usr/bin/env bash
# Sets the machine up, builds the programs and runs the main program in the foreground.
# It runs until it receives the exit message or SIGTERM/SIGINT (Ctrl-C); its debug log is
# Quillbeacon.log in the data folder ($XDG_DATA_HOME/Quillbeacon, ~/.local/share/Quillbeacon).
#
# The service: QUILLBEACON_SERVICE="host [port] [ssl|clear]" is written to service.ini beside
# the program; a service.ini of your own there is used as it is. Otherwise the local service
# (LocalService, port QUILLBEACON_LOCAL_PORT or 8765) is started for the run, the program is
# pointed at it and signs in as its local test user; what it uploads is kept in
# build/release/received.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLBEACON_BUILD_DIR:-$root/build}/release"
bin="$build/bin"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLBEACON_TESTS=OFF \
  -DQUILLBEACON_BENCH=OFF >/dev/null
cmake --build "$build" --target Quillbeacon LocalService reg

# A service.ini that this script wrote for the local service is not one of yours.
marker="$bin/service.ini.local"
if [[ -f "$marker" ]]; then
  rm -f "$bin/service.ini" "$marker"
fi

if [[ -n "${QUILLBEACON_SERVICE:-}" ]]; then
  printf '%s\n' "$QUILLBEACON_SERVICE" >"$bin/service.ini"
fi

if [[ -f "$bin/service.ini" ]]; then
  exec "$bin/Quillbeacon" "$@"
fi

port="${QUILLBEACON_LOCAL_PORT:-8765}"
email=local@quillbeacon.test
token=local-token
"$bin/LocalService" --port "$port" --email "$email" --token "$token" --store "$build/received" &
local_service=$!
stop_local_service() {
  kill "$local_service" 2>/dev/null || true
  wait "$local_service" 2>/dev/null || true
  rm -f "$bin/service.ini" "$marker"
}
trap stop_local_service EXIT
printf '127.0.0.1 %s clear\n' "$port" >"$bin/service.ini"
touch "$marker"
# The program signs in with the stored credentials at start: those of the local test user.
"$bin/reg" add 'HKCU\Software\Quillbeacon' /v Email /t REG_SZ /d "$email" /f >/dev/null
"$bin/reg" add 'HKCU\Software\Quillbeacon' /v Cookie /t REG_SZ /d "$token" /f >/dev/null
"$bin/Quillbeacon" "$@"
