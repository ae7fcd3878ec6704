#!/usr/bin/env bash
# Sets up, builds and runs the system: the tray application when there is a
# desktop session, else the daemon in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
dir=$(bash scripts/build.sh | tail -n 1)

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$dir/kelvod/Orvane" "$@"
fi
echo "run: the tray app needs a desktop session (DISPLAY or WAYLAND_DISPLAY); running kelvod in the foreground"
exec "$dir/kelvod/kelvod" "$@"
