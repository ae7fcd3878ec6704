#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with KELVO_SANITIZE=1),
# then prints the folder's name; KELVO_APP=0 leaves the tray app out. The
# build's own output goes to stderr, so a caller that reads the name still
# shows why a build failed.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=()
if [ "${KELVO_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  # Line tables are enough for the sanitizers' reports and take half the
  # disk and link time of full debug information.
  flags+=(-DKELVO_SANITIZE=ON -DKELVO_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
if [ "${KELVO_APP:-1}" = 0 ]; then flags+=(-DKELVO_APP=OFF); else flags+=(-DKELVO_APP=ON); fi
jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" >&2
echo "$dir"
