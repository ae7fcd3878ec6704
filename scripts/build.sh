#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with KELVO_SANITIZE=1).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=()
if [ "${KELVO_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  flags+=(-DKELVO_SANITIZE=ON -DKELVO_BENCH=OFF)
fi
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
echo "$dir"
