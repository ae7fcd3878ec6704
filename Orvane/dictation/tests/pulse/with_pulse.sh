#!/usr/bin/env bash
# Runs a command beside a private PulseAudio server whose default source is
# a pipe: what is written to $ORVANE_PULSE_PIPE (16 kHz mono s16le) is what
# the microphone hears. The server and its folder go when the command ends.
set -euo pipefail

dir=$(mktemp -d)
pid=
# Ends with the command's status: tidying up that fails (a file appearing
# while the folder goes) must not fail the tests that passed.
cleanup() {
  local status=$?
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir" 2>/dev/null || { sleep 0.5 && rm -rf "$dir" 2>/dev/null; } ||
    echo "with_pulse: could not remove $dir" >&2
  exit "$status"
}
trap cleanup EXIT

cat >"$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-pipe-source source_name=pipe file=$dir/mic.fifo format=s16le rate=16000 channels=1
set-default-source pipe
PA
mkdir -p "$dir/home" "$dir/runtime"
HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime \
  pulseaudio -n -F "$dir/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --disable-shm=yes >"$dir/log" 2>&1 &
pid=$!

for _ in $(seq 100); do
  [ -S "$dir/native" ] && [ -p "$dir/mic.fifo" ] && break
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! [ -S "$dir/native" ] || ! [ -p "$dir/mic.fifo" ]; then
  echo "with_pulse: the PulseAudio server did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi

export PULSE_SERVER=unix:$dir/native ORVANE_PULSE_PIPE=$dir/mic.fifo
"$@"
