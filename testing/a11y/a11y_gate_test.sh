#!/usr/bin/env bash
# a11y_check.sh's gate: a component the machine lacks skips a developer's
# run (77) and fails a CI run (1), with a sentence naming it; Orca is one of
# them for the Orca checks. Each case takes one component away: a tool, by a
# PATH without it; Orca, by a Python that cannot find it. A case whose
# machine lacks another component first is itself gated the same way.
#   testing/a11y/a11y_gate_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/no-orca" "$tmp/build"
ln -s "$(command -v dirname)" "$tmp/bin/dirname"
cat >"$tmp/no-orca/sitecustomize.py" <<'PY'
import sys


class NoOrca:
    def find_spec(self, name, path=None, target=None):
        if name == "orca" or name.startswith("orca."):
            raise ModuleNotFoundError(name)
        return None


sys.meta_path.insert(0, NoOrca())
PY

failed=0
gated=
# case: what is taken away, the check, CI's value, the status and words expected
check_case() {
  local away=$1 check=$2 ci=$3 want=$4 words=$5 without
  case $away in
    tool) without=PATH="$tmp/bin" ;;
    orca) without=PYTHONPATH="$tmp/no-orca" ;;
  esac
  local said status
  said=$(env "$without" CI="$ci" "$BASH" "$here/a11y_check.sh" "$tmp/build" "$check" 2>&1)
  status=$?
  if [ "$status" = "$want" ] && grep -q "$words" <<<"$said"; then
    echo "ok: without $away, CI=$ci: $status ($said)"
  elif [ "$away" = orca ] && ! grep -q orca <<<"$said" && grep -qE "^(SKIPPED|FAIL): " <<<"$said"; then
    gated=$said
    echo "not run: without $away, CI=$ci: the machine lacks more ($said)"
  else
    echo "FAIL: without $away, CI=$ci: status $status, expected $want with \"$words\"; it said: $said"
    failed=1
  fi
}

check_case tool a11y_check.py "" 77 "SKIPPED: Xvfb is missing"
check_case tool a11y_check.py true 1 "FAIL: Xvfb is missing.*in CI"
check_case orca orca_check.py "" 77 "SKIPPED: orca is missing"
check_case orca orca_check.py true 1 "FAIL: orca is missing.*in CI"
check_case orca orca_settings_check.py true 1 "FAIL: orca is missing.*in CI"

[ "$failed" = 0 ] || exit 1
if [ -n "$gated" ]; then
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
