#!/usr/bin/env bash
# Keeps scripts/screens.sh working: draws the inbox runs (a question and its
# undo bar; results, the tray menu, an ask that starts working, the strip)
# in one theme and checks that every screen of them came out as a picture
# with something on it. When the machine cannot run it, it says why and
# exits 77 (a skip), or 1 in CI (CI=true), where every component is there.
#   testing/screens/screens_smoke.sh <build-dir>
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$build/artifacts/screens-smoke

. "$root/testing/cannot.sh"

for tool in Xvfb openbox trayer xdotool xwininfo import identify dbus-run-session unshare; do
  command -v "$tool" >/dev/null || cannot "$tool is missing (scripts/setup.sh installs it)"
done
unshare -rnpf --mount-proc true 2>/dev/null || cannot "no namespaces without network here"

rm -rf "$out"
expected=(inbox-question inbox-toast inbox-result tray-menu ask-working inbox-working strip tray-menu-working)
printed=$(bash "$root/scripts/screens.sh" --no-build --build "$build" --out "$out" --themes light inbox-toast strip)
status=0
for name in "${expected[@]}"; do
  file=$out/light/$name.png
  if ! grep -qx "$file" <<<"$printed"; then
    echo "FAIL: $name was not drawn"
    status=1
    continue
  fi
  # A blank capture is one flat colour: its deviation is zero.
  deviation=$(identify -format '%[fx:standard_deviation]' "$file" 2>/dev/null || echo 0)
  if ! awk -v d="$deviation" 'BEGIN { exit !(d > 0.01) }'; then
    echo "FAIL: $file is blank (deviation $deviation)"
    status=1
  fi
done
[ "$status" = 0 ] && echo "drew ${#expected[@]} screens into $out/light"
exit "$status"
