#!/usr/bin/env bash
# Sets up, builds and runs every test. KELVO_SANITIZE=1 runs them built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
dir=$(bash scripts/build.sh | tail -n 1)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(nproc)

# The coroutine forms that g++ 12 miscompiles (CONTRIBUTING.md), found by
# clang in every coroutine of the tree, after the check's own test on planted
# files. A form found fails the run before the long tests. The sanitizer
# build has the same sources, so its pass leaves the check to the plain one.
if [ "${KELVO_SANITIZE:-0}" != 1 ]; then
  python3 scripts/tests/coroutine_check_test.py
  python3 scripts/coroutine_check.py "$dir"
fi

# The real agent tools that the realtool tests run offline, installed once per lock.
if bin=$(bash testing/realtools/install.sh); then
  export KELVO_REALTOOLS_BIN=$bin
else
  echo "test: the agent tools could not be installed; the realtool tests will say so" >&2
fi

# Unit tests and those whose components the tests make themselves.
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE "keyring|gui|pulse"

# Keyring tests run inside a private session bus with an unlocked gnome-keyring.
if ctest --test-dir "$dir" -N -L keyring | grep -q "Total Tests: [1-9]"; then
  dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1;
    ctest --test-dir "$1" --output-on-failure -L keyring' sh "$dir"
fi

# The app's gui tests run on a private X server with a window manager and a
# session bus. Without Xvfb they run bare and their gate says what is missing.
if ctest --test-dir "$dir" -N -L gui | grep -q "Total Tests: [1-9]"; then
  if command -v Xvfb >/dev/null && command -v openbox >/dev/null; then
    bash testing/gui_session.sh ctest --test-dir "$dir" --output-on-failure -L gui
  else
    ctest --test-dir "$dir" --output-on-failure -L gui
  fi
fi

# Dictation's microphone tests record from a private PulseAudio server whose
# source is a pipe the tests feed.
if ctest --test-dir "$dir" -N -L pulse | grep -q "Total Tests: [1-9]"; then
  bash Orvane/dictation/tests/pulse/with_pulse.sh ctest --test-dir "$dir" --output-on-failure -L pulse
fi
