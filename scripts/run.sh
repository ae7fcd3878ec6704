#!/usr/bin/env bash
# Sets up, builds and runs the system.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
dir=$(bash scripts/build.sh | tail -n 1)

if [ -x "$dir/Orvane/Orvane" ]; then
  exec "$dir/Orvane/Orvane" "$@"
elif [ -x "$dir/kelvod/kelvod" ]; then
  exec "$dir/kelvod/kelvod" "$@"
fi
echo "Built the engine library (records, JSON coding). Neither kelvod nor Orvane exists yet; run the tests with: bash scripts/test.sh"
