#!/usr/bin/env bash
# Runs inside the clean Debian chroot that `scripts/package --check` makes, after the package is
# installed there: the installed desktop program on a virtual X display (Xvfb) and on a headless
# Wayland compositor (weston). In each it must show its login window (a screenshot is written to
# OUT), name the platform plugin it loaded in its log, and quit with status 0 on SIGTERM.
#   inside.sh OUT
set -euo pipefail
out="$1"
# A desktop session has a session bus with a secret service on it: without one the program keeps
# asking for the keyring for half a minute before it shows the login window.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@"
fi
mkdir -p "$out"
session_name="package check"
# shellcheck source=../../scripts/lib/headless-session
. "$(dirname "$0")/headless-session"
export LANG=C.UTF-8
# A throwaway password creates and unlocks the login keyring at once (an empty one would make the
# daemon wait for a graphical prompt).
eval "$(printf 'vorlen-check' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" ||
  fail "gnome-keyring-daemon did not start"

# The reference service as the package's systemd user unit runs it (no user manager runs in a
# chroot): on 127.0.0.1:47080, where the program's built-in deployment looks for it. Offline, the
# program keeps signing in instead of showing the login window.
unit=/usr/lib/systemd/user/vorlen-server.service
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
[ -n "$exec_start" ] || fail "$unit has no ExecStart"
bash -c "exec $exec_start" >"$work/server.log" 2>&1 &
pids+=($!)
reachable() { (exec 3<>/dev/tcp/127.0.0.1/47080) 2>/dev/null; }
wait_until 30 reachable || fail "the reference service of $unit did not start"
echo "package check: the reference service listens on 127.0.0.1:47080 (as $unit starts it)"

# Starts the installed program with the platform $1, waits for its log to name the plugin, and
# leaves its pid in $vorlen.
start_vorlen() {
  local platform="$1"
  export VORLEN_LOG="$work/vorlen-$platform.log"
  QT_QPA_PLATFORM="$platform" /usr/bin/Vorlen >"$work/stdout-$platform.log" 2>&1 &
  vorlen=$!
  pids+=("$vorlen")
  wait_until 30 grep -qs "platform plugin: $platform" "$VORLEN_LOG" ||
    fail "Vorlen did not report the $platform platform plugin"
  echo "package check: $platform: $(grep -o "platform plugin: .*" "$VORLEN_LOG" | head -n 1)"
}

stop_vorlen() {
  local platform="$1" status=0
  kill -TERM "$vorlen"
  wait "$vorlen" || status=$?
  pids=("${pids[@]/$vorlen/}")
  [ "$status" -eq 0 ] || fail "Vorlen exited with status $status after SIGTERM on $platform"
  echo "package check: $platform: quit cleanly on SIGTERM"
}

# --- X11 on Xvfb
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
read -r -t 60 display <"$work/display" || fail "Xvfb did not start"
export DISPLAY=":$display"
start_vorlen xcb
# The login window comes first, long before the status item's fallback window would (30 s).
shown() { xwininfo -root -tree | grep -q '"沃棱": ('; }
wait_until 20 shown || fail "no login window on X11"
sleep 2
xwd -root -silent >"$out/login-x11.xwd" || fail "no screenshot of the X11 display"
echo "package check: xcb: the login window is shown (login-x11.xwd)"
stop_vorlen xcb
unset DISPLAY

# --- Wayland on weston's headless backend (pixman draws the output; --debug lets a client take
# screenshots)
weston --backend=headless-backend.so --socket=vorlen-check --width=1280 --height=800 --idle-time=0 --use-pixman --debug \
  >"$work/weston.log" 2>&1 &
pids+=($!)
wait_until 30 test -S "$XDG_RUNTIME_DIR/vorlen-check" || fail "weston did not start"
export WAYLAND_DISPLAY=vorlen-check
start_vorlen wayland
sleep 5
(cd "$out" && rm -f wayland-screenshot*.png && weston-screenshooter >"$work/screenshooter.log" 2>&1) ||
  fail "no screenshot of the Wayland output"
mv "$(ls "$out"/wayland-screenshot*.png | head -n 1)" "$out/login-wayland.png"
echo "package check: wayland: screenshot taken (login-wayland.png)"
stop_vorlen wayland
echo "package check: passed"
