#!/usr/bin/env bash
# Draws every window and state of the app into PNG files, for looking at it
# without a desktop, and prints their paths:
#   scripts/screens.sh [--build DIR] [--out DIR] [--no-build] [--themes "light dark"] [SCREEN...]
# With SCREEN names (e.g. welcome inbox-empty) only the runs that draw them
# are made. The files are <out>/<theme>/<screen>.png (out: <build>/screens).
# The screens, by run:
#   first run, empty fleet: welcome, welcome-agents, ask-empty, ask-preview
#     (the router's choice under the task), ask-pick (the receipt of an
#     alternative picked with Tab), ask-long (a task past the field's five
#     lines, the line being typed in view), inbox-empty, settings-general,
#     settings-agents, settings-servers, settings-rules, settings-privacy,
#     settings-focus (Privacy with the keyboard on the plan-limit options)
#   questions waiting: inbox-question, inbox-toast (an answer's undo bar)
#   results, then an ask that keeps working: inbox-result, tray-menu,
#     about (the tray menu's About Orvane), ask-working (the panel before it sends), inbox-working, strip,
#     tray-menu-working
# SCREENS_TRACE=1 traces the driver.
#
# Everything runs in a namespace of its own with no network (loopback only)
# and its own process ids, so nothing started here outlives it: a private X
# server with a window manager and a tray host (testing/gui_session.sh), a
# private session bus, a stand-in for the desktop portal that answers the
# colour scheme, and the real Orvane, which starts the real kelvod beside it
# on a data root whose journal was written beforehand. The only agent tool
# the daemon can find is a stand-in `claude` in the private home that
# answers the detection probes and, asked to work, waits: no real agent tool
# ever starts. Light and dark are the portal's colour-scheme answer, as a
# desktop gives it.
set -euo pipefail
[ -n "${SCREENS_TRACE:-}" ] && set -x
cd "$(dirname "$0")/.."
root=$(pwd)

build=build
out=
themes="light dark"
make=1
inside=0
wanted=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --themes) themes=$2; shift 2 ;;
    --no-build) make=0; shift ;;
    --inside) inside=1; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) echo "screens: unknown option $1" >&2; exit 2 ;;
    *) wanted+=("$1"); shift ;;
  esac
done
build=$(cd "$build" 2>/dev/null && pwd) || { echo "screens: no build folder; run scripts/build.sh first" >&2; exit 1; }
out=${out:-$build/screens}

# ---------------------------------------------------------------- outside
if [ "$inside" = 0 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "screens: $build is not configured; run scripts/build.sh first" >&2
    exit 1
  fi
  if [ "$make" = 1 ]; then
    cmake --build "$build" -j2 --target Orvane kelvod journal_fixture_tool portal_stand_in >&2
  fi
  for f in kelvod/Orvane kelvod/kelvod testing/screens/journal_fixture_tool testing/screens/portal_stand_in; do
    [ -x "$build/$f" ] || { echo "screens: $build/$f is missing; build it (or drop --no-build)" >&2; exit 1; }
  done
  for tool in Xvfb openbox trayer xdotool xwininfo import dbus-run-session unshare; do
    command -v "$tool" >/dev/null || { echo "screens: $tool is missing; scripts/setup.sh installs it" >&2; exit 1; }
  done
  if ! unshare -rnpf --mount-proc true 2>/dev/null; then
    echo "screens: cannot make a namespace without network (unshare -rnpf); refusing to run the app" >&2
    exit 1
  fi
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  args=(--inside --build "$build" --out "$out" --themes "$themes")
  # The private X server's socket file goes into a folder of the namespace's
  # own: in the shared /tmp/.X11-unix it would replace, and on exit remove,
  # the file of the X server that has the same number outside.
  mkdir -p /tmp/.X11-unix
  exec unshare -rnpf --mount-proc --kill-child -- \
    bash -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"' screens \
    bash testing/gui_session.sh bash "$root/scripts/screens.sh" "${args[@]}" "${wanted[@]}"
fi

# ---------------------------------------------------------------- inside
app=$build/kelvod/Orvane
fixture=$build/testing/screens/journal_fixture_tool
portal=$build/testing/screens/portal_stand_in
work=$(mktemp -d)
log=$work/log
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
ip link set lo up 2>/dev/null || true

say() { echo "screens: $*" >&2; }
fail() { say "$*"; [ -s "$log" ] && tail -n 40 "$log" >&2; exit 1; }

# Which screens each run draws; a run is skipped when none of its screens is wanted.
declare -A runs=(
  [first]="welcome welcome-agents ask-empty ask-preview ask-pick ask-long inbox-empty settings-general settings-agents settings-servers settings-rules settings-privacy settings-focus"
  [question]="inbox-question inbox-toast"
  [work]="inbox-result tray-menu about ask-working inbox-working tray-menu-working strip"
)
wants() {
  local run=$1 s w
  [ ${#wanted[@]} = 0 ] && return 0
  for w in "${wanted[@]}"; do
    for s in ${runs[$run]}; do [ "$s" = "$w" ] && return 0; done
  done
  return 1
}
for w in "${wanted[@]}"; do
  [[ " ${runs[*]} " == *" $w "* ]] || { say "no screen named $w; they are: ${runs[*]}"; exit 2; }
done

until_true() {  # tries, then the command
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The app's visible window titled exactly $1.
window() { xdotool search --all --onlyvisible --pid "$apppid" --name "^$1\$" 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window "$1")" ]; }
wait_window() { until_true 300 has_window "$1" || fail "no $1 window"; sleep 0.6; window "$1"; }
gone() { ! has_window "$1"; }

shot_window() {  # window id, screen name
  import -window "$1" "$out/$theme/$2.png"
  echo "$out/$theme/$2.png"
}
shot_root() {  # screen name, optional crop geometry
  if [ -n "${2:-}" ]; then
    import -window root -crop "$2" +repage "$out/$theme/$1.png"
  else
    import -window root "$out/$theme/$1.png"
  fi
  echo "$out/$theme/$1.png"
}

# A stand-in `claude`: signed in on a plan for the detection probes; a turn
# reports its session and then waits until it is stopped.
write_standin() {  # folder, file for the pids of its turns
  mkdir -p "$1"
  {
    echo '#!/bin/sh'
    echo "turns='$2'"
    cat <<'SH'
case "$1" in
  --version) echo '2.1.0 (Claude Code)'; exit 0;;
  auth) echo '{"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max"}'; exit 0;;
esac
cat >/dev/null
echo $$ >>"$turns"
printf '%s\n' '{"type":"system","subtype":"init","cwd":"'"$PWD"'","session_id":"5f0c2a1e-7d1b-4c8e-9a35-2e8f4b6d9c10","tools":["Bash","Edit","Read","Write"],"model":"claude-sonnet-5-5","permissionMode":"default"}'
exec sleep 3600
SH
  } >"$1/claude"
  chmod 700 "$1/claude"
}

# A fresh home, config and data root holding the scene's journal; then the app.
start_app() {  # scene, onboarded (true|false)
  local run=$work/$theme-$1
  rm -rf "$run"
  mkdir -p "$run/home/src" "$run/config/Orvane"
  "$fixture" "$1" "$run/data" "$run/home/src" || fail "the journal fixture failed"
  turns=$run/turns
  # Where tools install themselves: the daemon looks there whatever the login shell's PATH says.
  write_standin "$run/home/.local/bin" "$turns"
  printf '[General]\nonboarded=%s\nworkspace=%s\n' "$2" "$run/home/src" >"$run/config/Orvane/Orvane.conf"
  mkdir -p "$run/home/src/orchard"
  export KELVO_HOME=$run/data HOME=$run/home XDG_CONFIG_HOME=$run/config SHELL=/bin/sh
  export PATH=/usr/local/bin:/usr/bin:/bin
  : >"$log"
  "$app" >>"$log" 2>&1 &
  apppid=$!
  pids+=("$apppid")
}

stop_app() {
  local daemon p
  daemon=$(pgrep -P "$apppid" -x kelvod || true)
  kill "$apppid" 2>/dev/null || true
  wait "$apppid" 2>/dev/null || true
  # The child daemon follows its parent out; a stand-in turn still waiting
  # is ended here (at the latest it ends with this namespace).
  [ -z "$daemon" ] || until_true 100 sh -c "! kill -0 $daemon 2>/dev/null" || say "kelvod outlived the app"
  if [ -s "$turns" ]; then
    while read -r p; do kill "$p" 2>/dev/null || true; done <"$turns"
  fi
}

# A second start hands its request to the running one and exits.
second() { "$app" "$@" >>"$log" 2>&1 || fail "a second start ($*) failed"; }

connected() { grep -q "connected to the daemon" "$log"; }

type_task() {  # window, text
  xdotool windowactivate --sync "$1" 2>/dev/null || true
  # The panel takes the keyboard a moment after it is mapped.
  until_true 100 sh -c "[ \"\$(xdotool getwindowfocus 2>/dev/null)\" = $1 ]" || say "the panel $1 has no keyboard focus: $(xdotool getwindowfocus 2>/dev/null)"
  sleep 0.3
  xdotool type --delay 15 "$2"
}

settings_tab() {  # window, index 0..4, name
  # The section picker is centred at the top of the window.
  xdotool mousemove --window "$1" "${tabx[$2]}" 26 click 1
  sleep 0.8
  shot_window "$1" "settings-$3"
}

open_tray_menu() {
  local line w h x y
  # The tray host's panel holds only the app's icon: its middle is the icon's.
  line=$(xwininfo -root -tree | grep '("panel" "trayer")' | head -n 1)
  read -r w h x y <<<"$(sed -n 's/.* \([0-9]*\)x\([0-9]*\)+[0-9-]*+[0-9-]* *+\([0-9-]*\)+\([0-9-]*\)$/\1 \2 \3 \4/p' <<<"$line")"
  [ -n "$y" ] || fail "no tray host panel"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
  sleep 1
}

run_first() {
  start_app empty false
  local id
  id=$(wait_window Welcome)
  shot_window "$id" welcome
  # Connect, at the welcome page's bottom left, starts the model and shows the agents page.
  xdotool mousemove --window "$id" 137 549 click 1
  until_true 300 connected || fail "the app never reached its daemon"
  sleep 2.5
  shot_window "$id" welcome-agents
  # Start, at the agents page's bottom left, ends the first run and opens the panel.
  xdotool mousemove --window "$id" 89 572 click 1
  id=$(wait_window Ask)
  shot_window "$id" ask-empty
  type_task "$id" "add a dark mode switch to the settings page"
  sleep 2.5
  shot_window "$id" ask-preview
  xdotool key Tab
  sleep 1
  shot_window "$id" ask-pick
  xdotool type --delay 5 " with a toggle in the header, a choice that is remembered between starts, the system's own scheme as the default, colours checked for contrast in both themes, and the screenshots in the docs taken again, with a line about it in the changelog and another in the README"
  sleep 0.5
  shot_window "$id" ask-long
  xdotool key Escape
  until_true 50 gone Ask || true

  second
  id=$(wait_window Inbox)
  shot_window "$id" inbox-empty
  xdotool windowactivate --sync "$id" 2>/dev/null || true
  xdotool key --window "$id" ctrl+comma
  id=$(wait_window Settings)
  shot_window "$id" settings-general
  settings_tab "$id" 1 agents
  settings_tab "$id" 2 servers
  settings_tab "$id" 3 rules
  settings_tab "$id" 4 privacy
  # From the clicked section, past the two check boxes.
  xdotool key Tab Tab Tab
  sleep 0.5
  shot_window "$id" settings-focus
  stop_app
}

run_question() {
  start_app question true
  until_true 300 connected || fail "the app never reached its daemon"
  second
  local id
  id=$(wait_window Inbox)
  sleep 1
  shot_window "$id" inbox-question
  # The first card's option 1 marks the work done, which waits out the
  # undo window under the undo bar.
  xdotool windowactivate --sync "$id" 2>/dev/null || true
  xdotool key --window "$id" 1
  sleep 0.8
  shot_window "$id" inbox-toast
  stop_app
}

run_work() {
  start_app results true
  until_true 300 connected || fail "the app never reached its daemon"
  second
  local id
  id=$(wait_window Inbox)
  sleep 1
  shot_window "$id" inbox-result
  open_tray_menu
  shot_root tray-menu
  xdotool key Escape
  sleep 0.3
  # About Orvane sits just above Quit at the menu's end.
  open_tray_menu
  xdotool key Up Up Return
  id=$(wait_window "About Orvane")
  shot_window "$id" about
  xdotool windowactivate --sync "$id" 2>/dev/null || true
  # Typed to the focused window, not aimed at this one: aimed, xdotool stops
  # once the window is gone after the press of w, and Ctrl stays held for
  # everything typed after it.
  xdotool key ctrl+w
  xdotool keyup ctrl 2>/dev/null || true
  until_true 50 gone "About Orvane" || true

  # An ask through the panel starts the stand-in tool, which keeps working.
  second --toggle-ask
  id=$(wait_window Ask)
  type_task "$id" "write the release notes for version 2"
  sleep 2.5
  shot_window "$id" ask-working
  xdotool key Return
  until_true 100 gone Ask || fail "the panel did not send"
  until_true 300 test -s "$turns" || fail "the agent tool never started"
  sleep 1.5
  second
  id=$(wait_window Inbox)
  # The working rows come after the cards: the wheel scrolls down to them.
  xdotool mousemove --window "$id" 310 400 click --repeat 15 --delay 40 5
  sleep 1
  shot_window "$id" inbox-working
  # The strip: a column at the screen's right edge, over every window.
  until_true 100 has_window "Orvane agents" || fail "no strip"
  shot_root strip 160x800+1120+0
  open_tray_menu
  shot_root tray-menu-working
  xdotool key Escape
  stop_app
}

# A desktop colour and a compositor: without them the strip's transparent
# ground shows black, and so do its marks where the palette's ink is dark.
if command -v xsetroot >/dev/null && command -v xcompmgr >/dev/null; then
  xsetroot -solid '#5d6470'
  xcompmgr >/dev/null 2>&1 &
  pids+=("$!")
else
  say "no xcompmgr or xsetroot (scripts/setup.sh installs them): the strip will show on black"
fi
# The tray host takes its selection shortly after the session starts.
until_true 100 sh -c 'xdotool search --classname trayer >/dev/null 2>&1' || fail "no tray host"
# The picker's segments: General, Agents, Servers, Rules, Privacy.
tabx=(170 239 306 370 431)
for theme in $themes; do
  mkdir -p "$out/$theme"
  "$portal" "$theme" >"$work/portal" 2>>"$log" &
  portalpid=$!
  pids+=("$portalpid")
  until_true 100 grep -q ready "$work/portal" || fail "the portal stand-in did not start"
  wants first && run_first
  wants question && run_question
  wants work && run_work
  kill "$portalpid" 2>/dev/null || true
  wait "$portalpid" 2>/dev/null || true
done
