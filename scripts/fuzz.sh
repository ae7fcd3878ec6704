#!/usr/bin/env bash
# Builds the fuzzing configuration (clang, libFuzzer, ASan + UBSan) into
# build-fuzz/ and runs every fuzz target for the given seconds (default 30),
# or only the targets named after it. Each starts from its seeds (the test
# fixtures and agent transcripts its build manifest names) plus what earlier
# runs kept in build-fuzz/fuzz/corpus/<target>. At most KELVO_FUZZ_JOBS
# targets run at once (default: the number of processors, at most 4), and the
# build runs KELVO_BUILD_JOBS jobs (default: the number of processors).
# Exits non-zero when any target reports a crash, hang, leak or sanitizer
# finding; its input is kept as build-fuzz/fuzz/artifacts/<target>-*.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-30}
shift || true
dir=build-fuzz
cxx=${KELVO_FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}
jobs=${KELVO_FUZZ_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_FUZZ=ON \
  -DKELVO_TESTS=OFF -DKELVO_BENCH=OFF -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$dir" -j "${KELVO_BUILD_JOBS:-$(nproc)}"

# The agent tools' real output lies beside the source tree (or where
# KELVO_SHARED_DIR says); without it the fixtures alone seed.
shared=
for candidate in "${KELVO_SHARED_DIR:-}" "$root/testing/fixtures/shared"; do
  if [ -n "$candidate" ] && [ -d "$candidate" ]; then shared=$(cd "$candidate" && pwd); break; fi
done

out=$root/$dir/fuzz
mkdir -p "$out/logs" "$out/artifacts"
targets=("$@")
if ((${#targets[@]} == 0)); then
  for manifest in "$out"/*.fuzz; do targets+=("$(basename "$manifest" .fuzz)"); done
fi

# Copies the target's seeds into a fresh folder; prints the run options.
prepare() {
  local name=$1 seeds=$out/seeds/$1 key value base
  rm -rf "$seeds"
  mkdir -p "$seeds" "$out/corpus/$name"
  local options=()
  shopt -s nullglob
  while IFS='=' read -r key value; do
    case $key in
      max_len) options+=("-max_len=$value") ;;
      dict) options+=("-dict=$value") ;;
      seed)
        base=$root
        if [[ $value == shared:* ]]; then
          [ -n "$shared" ] || continue
          base=$shared value=${value#shared:}
        fi
        for f in "$base"/$value; do
          [ -f "$f" ] && cp "$f" "$seeds/$(echo "${f#"$base"/}" | tr / _)"
        done ;;
    esac
  done <"$out/$name.fuzz"
  shopt -u nullglob
  echo "${options[@]}"
}

run() {
  local name=$1 options
  options=$(prepare "$name")
  # shellcheck disable=SC2086
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$out/$name" $options -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
    "$out/corpus/$name" "$out/seeds/$name" >"$out/logs/$name.log" 2>&1
}

failed=()
declare -A running=()  # pid -> target
report() {
  local name=$1 status=$2 execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$name.log" | grep -o '[0-9]*$' || true)
  if [ "$status" = 0 ]; then
    echo "fuzz: $name: clean, ${execs:-?} executions"
  else
    echo "fuzz: $name: FAILED (exit $status), see $out/logs/$name.log" >&2
    grep -E 'ERROR: |runtime error|property does not hold|Test unit written' "$out/logs/$name.log" | head -n 5 >&2 || true
    failed+=("$name")
  fi
}
reap() {
  local pid status
  wait -n -p pid && status=0 || status=$?
  report "${running[$pid]}" "$status"
  unset "running[$pid]"
}
for name in "${targets[@]}"; do
  [ -f "$out/$name.fuzz" ] || { echo "fuzz: no target $name" >&2; exit 2; }
  while ((${#running[@]} >= jobs)); do reap; done
  run "$name" &
  running[$!]=$name
done
while ((${#running[@]} > 0)); do reap; done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
