#!/usr/bin/env bash
# Sets the machine up, builds the programs and runs the main program in the foreground.
# It runs until it receives the exit message or SIGTERM/SIGINT (Ctrl-C); its debug log is
# Quillbeacon.log in the data folder ($XDG_DATA_HOME/Quillbeacon, ~/.local/share/Quillbeacon).
#
# The service: QUILLBEACON_SERVICE="host [port] [ssl|clear]" is written to service.ini beside
# the program for this run only; a service.ini of your own there is used as it is (and never
# replaced: with QUILLBEACON_SERVICE set as well, the script stops with a message). Otherwise
# the local service (LocalService, port QUILLBEACON_LOCAL_PORT or 8765; 0 takes a free one) is
# started for the run, and the script stops with a message when it cannot take its port
# (another program holds it: the program would sign in to whoever that is). The program is
# pointed at it and signs in as its local test user, whose credentials live in a registry of
# the run's own (build/release/registry: yours stay as they are); what it uploads is kept in
# build/release/received, readable by you alone. SIGTERM or SIGINT to this script ends the
# program in order, then the local service.
#
# On a display (DISPLAY or WAYLAND_DISPLAY) the program's pages are windows of chromium: the
# sign-in window, or with the local test user the send window, which the send-photos helper
# asks for once the program is ready; the icon is in the desktop's notification area. Without a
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
cmake --build "$build" --target Quillbeacon Pixparcel LocalService ReadyWait reg

# The service.ini this script writes is for its own run only: the marker beside it says so, and
# both go when the run ends (or, after a run that was killed, when the next one starts).
marker="$bin/service.ini.local"
if [[ -f "$marker" ]]; then
  rm -f "$bin/service.ini" "$marker"
fi

if [[ -f "$bin/service.ini" ]]; then
  if [[ -n "${QUILLBEACON_SERVICE:-}" ]]; then
    echo "run.sh: stopped: QUILLBEACON_SERVICE names a service, but $bin/service.ini is one of" \
      "yours, which this script does not replace. Move it away, or leave QUILLBEACON_SERVICE" \
      "unset to use it." >&2
    exit 1
  fi
  exec "$bin/Quillbeacon" "$@"
fi

# SIGTERM and SIGINT end the program in order (it answers SIGTERM like SIGINT; a background job
# could not hear SIGINT), and the script waits for it; before it starts, they keep it from
# starting.
program=
trap 'stopping=1; [[ -z "$program" ]] || kill -TERM "$program" 2>/dev/null || true' TERM INT
local_service=
echo_service=
finish() {
  if [[ -n "$local_service" ]]; then
    kill "$local_service" 2>/dev/null || true
    wait "$local_service" 2>/dev/null || true
  fi
  [[ -z "$echo_service" ]] || wait "$echo_service" 2>/dev/null || true
  if [[ -f "$marker" ]]; then
    rm -f "$bin/service.ini" "$marker"
  fi
}
trap finish EXIT
# The marker first: a run killed in between leaves nothing that looks like one of yours.
write_service_ini() {
  touch "$marker"
  printf '%s\n' "$1" >"$bin/service.ini"
}

if [[ -n "${QUILLBEACON_SERVICE:-}" ]]; then
  write_service_ini "$QUILLBEACON_SERVICE"
else
  port="${QUILLBEACON_LOCAL_PORT:-8765}"
  email=local@quillbeacon.test
  token=local-token
  # The local service says on its first line where it serves, or ends when it cannot take the
  # port: another program holds it then, and the program must not sign in to whoever that is.
  # Its token goes in its environment, which other users cannot read, not on its command line.
  fifo="$build/local-service.out"
  rm -f "$fifo"
  mkfifo "$fifo"
  QUILLBEACON_LOCAL_TOKEN="$token" "$bin/LocalService" --port "$port" --email "$email" \
    --store "$build/received" >"$fifo" &
  local_service=$!
  exec 3<"$fifo"
  rm -f "$fifo"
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
  write_service_ini "127.0.0.1 $port clear"
  # The program signs in with the stored credentials at start: those of the local test user, in
  # a registry of the run's own, so that the credentials of the user's own sign-in are never
  # touched.
  export QUILLBEACON_REGISTRY_DIR="$build/registry"
  "$bin/reg" add 'HKCU\Software\Quillbeacon' /v Email /t REG_SZ /d "$email" /f >/dev/null
  "$bin/reg" add 'HKCU\Software\Quillbeacon' /v Cookie /t REG_SZ /d "$token" /f >/dev/null
  # Where the companion programs find the running program.
  "$bin/reg" add 'HKCU\Software\Quillbeacon' /v ButtonPluginPath /t REG_SZ \
    /d "$bin/Outlook-Quillbeacon.so" /f >/dev/null
fi

[[ -z "${stopping:-}" ]] || exit 143
# In the background, so that a signal to this script is handled at once; the local service
# stops only once the program has ended.
"$bin/Quillbeacon" "$@" &
program=$!
# With the local test user the user sees the send window: the helper hands the running program
# an empty bundle, which opens the window as soon as the user is signed in. It goes only to a
# program that is ready: finding none, it would start a second one.
if [[ -z "${QUILLBEACON_SERVICE:-}" && -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  "$bin/ReadyWait" "$program" &
  waiter=$!
  # A signal cuts the wait short; the waiter ends at the latest with the program.
  while kill -0 "$waiter" 2>/dev/null; do
    wait "$waiter" || true
  done
  if wait "$waiter" && [[ -z "${stopping:-}" ]]; then
    "$bin/Pixparcel" >/dev/null 2>&1 &
  fi
fi
# A signal cuts a wait short; the program's own exit status is there to be had once it ends.
while kill -0 "$program" 2>/dev/null; do
  wait "$program" || true
done
wait "$program" && status=0 || status=$?
exit "$status"
