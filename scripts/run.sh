#!/usr/bin/env bash
# Sets the machine up, builds the programs and runs the main program in the foreground.
# It runs until it receives the exit message or SIGTERM/SIGINT (Ctrl-C); its debug log is
# Quillbeacon.log in the data folder ($XDG_DATA_HOME/Quillbeacon, ~/.local/share/Quillbeacon).
#
# The service: QUILLBEACON_SERVICE="host [port] [ssl|clear]" is written to service.ini beside
# the program; a service.ini of your own there is used as it is. Otherwise the local service
# (LocalService, port QUILLBEACON_LOCAL_PORT or 8765; 0 takes a free one) is started for the
# run, and the script stops with a message when it cannot take its port (another program holds
# it: the program would sign in to whoever that is). The program is pointed at it and signs in
# as its local test user, whose credentials live in a registry of the run's own
# (build/release/registry: yours stay as they are); what it uploads is kept in
# build/release/received. SIGTERM or SIGINT to this script ends the program in order, then the
# local service.
#
# On a display (DISPLAY or WAYLAND_DISPLAY) the program's pages are windows of chromium: the
# sign-in window, or with the local test user the send window, which the send-photos helper
# asks for once the program runs; the icon is in the desktop's notification area. Without a
# display the pages run in headless chromium and nothing shows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUILLBEACON_BUILD_DIR:-$root/build}/release"
bin="$build/bin"

"$root/scripts/setup.sh"
# Configured once (about 2 s each time), or again after a configuration that did not finish;
# after that the build itself notices a changed CMakeLists.txt and configures again.
if [[ ! -f "$build/build.ninja" ]] ||
  ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLBEACON_TESTS=OFF \
    -DQUILLBEACON_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target Quillbeacon Pixparcel LocalService reg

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
# SIGTERM and SIGINT end the program in order (it answers SIGTERM like SIGINT; a background job
# could not hear SIGINT), and the script waits for it; before it starts, they keep it from
# starting.
program=
trap 'stopping=1; [[ -z "$program" ]] || kill -TERM "$program" 2>/dev/null || true' TERM INT
# The local service says on its first line where it serves, or ends when it cannot take the
# port: another program holds it then, and the program must not sign in to whoever that is.
fifo="$build/local-service.out"
rm -f "$fifo"
mkfifo "$fifo"
"$bin/LocalService" --port "$port" --email "$email" --token "$token" --store "$build/received" \
  >"$fifo" &
local_service=$!
exec 3<"$fifo"
rm -f "$fifo"
echo_service=
stop_local_service() {
  kill "$local_service" 2>/dev/null || true
  wait "$local_service" 2>/dev/null || true
  [[ -z "$echo_service" ]] || wait "$echo_service" 2>/dev/null || true
  rm -f "$bin/service.ini" "$marker"
}
trap stop_local_service EXIT
serving=
IFS= read -r serving <&3 || true
[[ -z "${stopping:-}" ]] || exit 143
if [[ "$serving" != "LocalService: serving http://127.0.0.1:"* ]]; then
  echo "run.sh: stopped: the local service could not serve on port $port (its reason is" \
    "above). Where another program holds the port, choose another one, for example" \
    "QUILLBEACON_LOCAL_PORT=0 $0 (0 takes a free one)." >&2
  exit 1
fi
printf '%s\n' "$serving"
# With port 0 the service took a free one: the one it names is the one to use.
port=${serving#LocalService: serving http://127.0.0.1:}
port=${port%% *}
# Its request lines go on to the terminal.
cat <&3 &
echo_service=$!
exec 3<&-
printf '127.0.0.1 %s clear\n' "$port" >"$bin/service.ini"
touch "$marker"
# The program signs in with the stored credentials at start: those of the local test user, in a
# registry of the run's own, so that the credentials of the user's own sign-in are never touched.
export QUILLBEACON_REGISTRY_DIR="$build/registry"
"$bin/reg" add 'HKCU\Software\Quillbeacon' /v Email /t REG_SZ /d "$email" /f >/dev/null
"$bin/reg" add 'HKCU\Software\Quillbeacon' /v Cookie /t REG_SZ /d "$token" /f >/dev/null
# Where the companion programs find the running program.
"$bin/reg" add 'HKCU\Software\Quillbeacon' /v ButtonPluginPath /t REG_SZ \
  /d "$bin/Outlook-Quillbeacon.so" /f >/dev/null

[[ -z "${stopping:-}" ]] || exit 143
# In the background, so that a signal to this script is handled at once; the local service
# stops only once the program has ended.
"$bin/Quillbeacon" "$@" &
program=$!
# The user sees the send window: the helper hands the running program an empty bundle once it
# is ready (it waits for that), which opens the window as soon as the user is signed in.
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  "$bin/Pixparcel" >/dev/null 2>&1 &
fi
# A signal cuts a wait short; the program's own exit status is there to be had once it ends.
while kill -0 "$program" 2>/dev/null; do
  wait "$program" || true
done
wait "$program" && status=0 || status=$?
exit "$status"
