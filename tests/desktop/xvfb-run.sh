#!/usr/bin/env bash
# One real run of the desktop program on a virtual X display (Xvfb) against the reference service:
# an account is signed in once (credential in a throwaway login keyring), then Vorlen starts, signs
# in automatically, uploads a file put in its folder, shows its status item (the fallback window,
# as Xvfb has no tray), and exits 0 on SIGTERM.
#   tests/desktop/xvfb-run.sh [BIN_DIR [TESTS_DIR]]     (default: build/bin and build/tests)
# Exit 0 passed, 1 failed, 77 skipped (no Xvfb, D-Bus or keyring daemon on this machine).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="$(cd "${1:-${VORLEN_BIN_DIR:-$root/build/bin}}" && pwd)"
tests="$(cd "${2:-$bin/../tests}" && pwd)"

for tool in Xvfb dbus-run-session gnome-keyring-daemon xwininfo; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "xvfb-run: skipped: $tool is not installed" >&2
    exit 77
  fi
done

# Everything below runs on a private session bus with a fresh, unlocked login keyring.
if [ -z "${VORLEN_DESKTOP_RUN_INNER:-}" ]; then
  export VORLEN_DESKTOP_RUN_INNER=1
  exec dbus-run-session -- "$root/scripts/with-keyring" "$0" "$bin" "$tests"
fi
if [ -z "${VORLEN_SECRET_SERVICE:-}" ]; then
  echo "xvfb-run: skipped: no Secret Service could be started" >&2
  exit 77
fi

session_name="xvfb-run"
# shellcheck source=scripts/lib/headless-session
. "$root/scripts/lib/headless-session"
unset VORLEN_DEPLOYMENT

# The service, on a free loopback port, with one account.
(umask 077 && printf 'desktop-run-%s\n' "$RANDOM$RANDOM" >"$work/password")
"$bin/vorlen-server" admin --data "$work/server" add-user desktop --password-file "$work/password" \
  >/dev/null || fail "cannot create the account"
mkfifo "$work/server.port"
"$bin/vorlen-server" --data "$work/server" --listen 127.0.0.1:0 --deployment-out "$work/deployment.json" \
  >"$work/server.port" 2>"$work/server.log" &
pids+=($!)
read -r -t 60 port <"$work/server.port" || fail "the reference service did not start"
export VORLEN_DEPLOYMENT="$work/deployment.json"

# The virtual display: Xvfb picks a free display number and writes it to the descriptor.
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
read -r -t 60 display <"$work/display" || fail "Xvfb did not start"
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb

folder="$HOME/Vorlen"
"$tests/vorlen-desktop-signin" --user desktop --password-file "$work/password" --folder "$folder" \
  2>"$work/signin.log" || fail "the first sign-in did not complete"
printf '桌面运行测试\n' >"$folder/桌面测试.txt"

# The program finds the service through the deployment file in its settings folder.
mkdir -p "$XDG_CONFIG_HOME/com.halvex.Vorlen"
cp "$work/deployment.json" "$XDG_CONFIG_HOME/com.halvex.Vorlen/deployment.json"
env -u VORLEN_DEPLOYMENT "$bin/Vorlen" >"$work/vorlen.log" 2>&1 &
vorlen=$!
pids+=("$vorlen")

uploaded() { "$bin/vorlen-server" admin --data "$work/server" tree desktop 2>/dev/null | grep -q '桌面测试.txt'; }
wait_until 60 uploaded || fail "the file did not reach the service (port $port)"
echo "xvfb-run: signed in automatically and uploaded 桌面测试.txt"

# The status item: a mapped top-level window of the program (the fallback window, shown once no
# tray has appeared for 30 s).
shown() { xwininfo -root -tree | grep -q '"沃棱": ('; }
wait_until 60 shown || { xwininfo -root -tree >"$work/windows.log" 2>&1; fail "no window of the program is shown"; }
if xwininfo -root -tree | grep -q '"偏好设置\|"账号合并'; then
  fail "an unexpected window is open"
fi
echo "xvfb-run: the status item's window is shown"

# Launch at login is on by default: the autostart entry runs the launcher beside the program.
entry="$XDG_CONFIG_HOME/autostart/com.halvex.VLLauncher.desktop"
grep -qxF "Exec=\"$bin/VLLauncher\"" "$entry" 2>/dev/null || fail "no autostart entry for $bin/VLLauncher in $entry"

kill -TERM "$vorlen"
status=0
wait "$vorlen" || status=$?
pids=("${pids[@]/$vorlen/}")
[ "$status" -eq 0 ] || fail "Vorlen exited with status $status after SIGTERM"
echo "xvfb-run: Vorlen quit cleanly on SIGTERM"
echo "xvfb-run: passed"
