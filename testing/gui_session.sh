#!/usr/bin/env bash
# Runs a command inside a private desktop for the app's gui tests: Xvfb on a
# free display, openbox with no key bindings (its default config takes
# Alt+Space, which the app's hot key needs), a tray host (trayer, XEmbed) in
# the top right corner, a private session bus, HOME and the XDG folders in a
# temporary folder, and Qt Quick's software renderer.
# Everything started here stops when the command ends; its status is the
# command's.
#   bash testing/gui_session.sh ctest --test-dir build -L gui
# With GUI_SESSION_MONITORS=2 the X server is Xorg with two monitors side by
# side (Orvane_monitor_tests runs in one such session of its own).
set -euo pipefail

tmp=$(mktemp -d)
xvfb=
wm=
tray=
# Tidying up that fails (a daemon a test left behind still writing into the
# folder) must not change the command's status.
cleanup() {
  local status=$?
  [ -n "$tray" ] && kill "$tray" 2>/dev/null || true
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp" 2>/dev/null || { sleep 0.5 && rm -rf "$tmp" 2>/dev/null; } ||
    echo "gui_session: could not remove $tmp" >&2
  exit "$status"
}
trap cleanup EXIT

mkdir -p "$tmp/home" "$tmp/cache" "$tmp/config" "$tmp/runtime"
chmod 700 "$tmp/runtime"

# Xvfb picks a free display and writes its number to the descriptor.
# GUI_SESSION_MONITORS=2: two 1280x800 monitors side by side, the left one
# primary, from Xorg's dummy driver. Qt 6.4.2 takes its screens from RandR
# 1.5 monitors, so `xrandr --setmonitor` on Xvfb's one output gives it two
# as well; the dummy driver's are real outputs, which xrandr can also
# unplug while the app runs (`xrandr --output DUMMY1 --off`).
if [ "${GUI_SESSION_MONITORS:-1}" = 2 ]; then
  mkdir -p "$tmp/xorg.conf.d"
  cat >"$tmp/xorg.conf" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 800
  EndSubSection
EndSection
CONF
  Xorg -displayfd 3 -config "$tmp/xorg.conf" -configdir "$tmp/xorg.conf.d" -logfile "$tmp/xorg.log" -noreset \
    -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
else
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
fi
xvfb=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$tmp/display" ] || { echo "gui_session: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$tmp/display")"
# An X11 session, whatever the desktop the command was started from: the
# app would otherwise run natively on that desktop's Wayland compositor.
unset WAYLAND_DISPLAY
export XDG_SESSION_TYPE=x11
if [ "${GUI_SESSION_MONITORS:-1}" = 2 ]; then
  xrandr --output DUMMY0 --mode 1280x800 --primary
  xrandr --addmode DUMMY1 1280x800
  xrandr --output DUMMY1 --mode 1280x800 --right-of DUMMY0
fi

export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/runtime"
export QT_QUICK_BACKEND=software

cat >"$tmp/openbox.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
XML
openbox --config-file "$tmp/openbox.xml" >"$tmp/openbox.log" 2>&1 &
wm=$!
# A window mapped before the window manager manages the screen is never
# activated: its activation request went to nobody. Wait until it says it
# is there (its check window on the root).
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  kill -0 "$wm" 2>/dev/null || { cat "$tmp/openbox.log" >&2; exit 1; }
  sleep 0.05
done

# The tray host; tests that need it wait for it to take the tray selection.
if command -v trayer >/dev/null; then
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true --tint 0x303030 \
    --transparent true --alpha 0 >"$tmp/trayer.log" 2>&1 &
  tray=$!
fi

set +e
dbus-run-session -- "$@"
status=$?
set -e
exit "$status"
