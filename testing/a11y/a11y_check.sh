#!/usr/bin/env bash
# The app as a screen reader meets it: the real Orvane and kelvod on a
# prepared journal, under a private X server with the desktop's
# accessibility bus (at-spi2-core), read and driven through it by
# a11y_check.py (python3-pyatspi), or by another check of this folder
# (orca_check.py: what the Orca screen reader says). Everything runs in a
# namespace with no network (loopback only) and its own process ids, as
# scripts/screens.sh does. When the machine cannot run it, it says why and
# exits 77 (a skip), or 1 in CI (CI=true), where every component is there.
#   testing/a11y/a11y_check.sh <build-dir> [check.py]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

. "$root/testing/cannot.sh"

if [ "${1:-}" != --inside ]; then
  build=$(cd "$1" && pwd)
  check=${2:-a11y_check.py}
  for tool in Xvfb openbox xdotool dbus-run-session unshare /usr/libexec/at-spi-bus-launcher /usr/bin/python3; do
    command -v "$tool" >/dev/null || cannot "$tool is missing (scripts/setup.sh installs it)"
  done
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || cannot "python3-pyatspi is missing"
  unshare -rnpf --mount-proc true 2>/dev/null || cannot "no namespaces without network here"
  case $check in
    orca*)
      /usr/bin/python3 -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("orca") is None)' 2>/dev/null ||
        cannot "orca is missing (scripts/setup.sh installs it)"
      ;;
  esac
  for f in kelvod/Orvane kelvod/kelvod testing/screens/journal_fixture_tool; do
    [ -x "$build/$f" ] || { echo "a11y: $build/$f is missing; build it" >&2; exit 1; }
  done
  mkdir -p /tmp/.X11-unix
  # The private X server's socket goes into a folder of the namespace's own.
  exec unshare -rnpf --mount-proc --kill-child -- \
    bash -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"' a11y \
    bash "$root/testing/gui_session.sh" bash "$here/a11y_check.sh" --inside "$build" "$check"
fi

build=$2
check=$3
ip link set lo up 2>/dev/null || true
# The accessibility bus and its registry, as a desktop session starts them.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$XDG_RUNTIME_DIR/at-spi.log" 2>&1 &
launcher=$!
trap 'kill "$launcher" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
  sleep 0.05
done
/usr/bin/python3 "$here/$check" "$build"
