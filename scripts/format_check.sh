#!/usr/bin/env bash
# Checks the C++ lines changed since a revision against .clang-format and
# prints the fix as a diff; lines outside the change are not looked at, so
# older code is never reformatted wholesale.
#   bash scripts/format_check.sh            changes since the branch left main
#   bash scripts/format_check.sh REVISION   changes since REVISION
#   bash scripts/format_check.sh --fix ...  rewrites the changed lines instead
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [[ ${1:-} == --fix ]]; then
  fix=1
  shift
fi
base=${1:-$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD~1)}
tool=$(command -v git-clang-format-14 || command -v git-clang-format || true)
if [[ -z $tool ]]; then
  echo "format_check: git-clang-format is missing (Debian: clang-format-14)" >&2
  exit 2
fi
binary=$(command -v clang-format-14 || command -v clang-format)

if (( fix )); then
  "$tool" --force --binary "$binary" --extensions cpp,h "$base"
  exit 0
fi
# Staged and unstaged edits count as changed too.
out=$("$tool" --binary "$binary" --extensions cpp,h --diff "$base" 2>&1) || true
if [[ -z $out || $out == "no modified files to format" || $out == "clang-format did not modify any files" ]]; then
  echo "format_check: the lines changed since $(git rev-parse --short "$base") follow .clang-format"
  exit 0
fi
printf '%s\n' "$out"
echo "format_check: the lines above differ from .clang-format; bash scripts/format_check.sh --fix $base rewrites them" >&2
exit 1
