# Sourced by the shell-driven checks: what the machine lacks, as a sentence,
# then a skip (77) on a developer's machine, or a failure in CI (CI=true),
# where every component is there.
cannot() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $1, in CI"
    exit 1
  fi
  echo "SKIPPED: $1"
  exit 77
}
