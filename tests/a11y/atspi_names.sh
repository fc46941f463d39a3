#!/usr/bin/env bash
# atspi_names.sh HALVEX-USER
# Starts the application on the X display with the accessibility bus of the session
# (at-spi-bus-launcher) and reads its controls from that bus with pyatspi
# (atspi_names.py). Skipped (77) without a display, the launcher or pyatspi.
set -euo pipefail

APP=$1
HERE=$(cd "$(dirname "$0")" && pwd)
LAUNCHER=""
for l in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [ -x "$l" ] && LAUNCHER=$l && break
done
if [ -z "${DISPLAY:-}" ] || [ -z "$LAUNCHER" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] \
  || ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
  echo "SKIP: needs an X display, a session bus, at-spi-bus-launcher and python3-pyatspi"
  exit 77
fi

# A home of its own: a new user's first start, and no other test's running instance.
WORK=$(mktemp -d -t halvex-atspi.XXXXXX)
export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

LAUNCHER_PID=""
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null || true
  [ -n "$LAUNCHER_PID" ] && kill "$LAUNCHER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The accessibility bus, unless the session has one already.
if ! gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus 2>/dev/null | grep -q true; then
  "$LAUNCHER" --launch-immediately >"$WORK/launcher.log" 2>&1 &
  LAUNCHER_PID=$!
fi

# Qt's bridge to the accessibility bus, on the X platform (the offscreen one has none).
QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$APP" >"$WORK/app.log" 2>&1 &
APP_PID=$!

status=0
timeout 120 /usr/bin/python3 "$HERE/atspi_names.py" "$APP_PID" || status=$?
if [ $status -ne 0 ]; then
  echo "--- application output"
  cat "$WORK/app.log" || true
fi
exit $status
