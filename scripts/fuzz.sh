#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time, starting
# from its committed seeds and regression inputs. New inputs stay in a
# temporary folder; a crash fails the run and leaves its input under
# build-fuzz/findings/<target>/ (fix it and keep the input in
# fuzz/regressions/<target>/, which the normal tests replay).
#   RAVO_FUZZ_SECONDS   time per target (default 60)
#   RAVO_FUZZ_ONLY      run one target
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-fuzz
seconds=${RAVO_FUZZ_SECONDS:-60}
jobs=$(nproc)
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_FUZZ=ON -DRAVO_UNITY=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  >/dev/null
cmake --build "$dir" -j "$jobs" --target ravo_fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
targets=()
for source in fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  [ -n "${RAVO_FUZZ_ONLY:-}" ] && [ "$RAVO_FUZZ_ONLY" != "$name" ] && continue
  targets+=("$name")
done

run_target() {
  local name=$1 findings="$PWD/$dir/findings/$1"
  local seeds=("fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
  mkdir -p "$work/$name" "$findings"
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/$dir/bin/fuzz_$name" -max_total_time="$seconds" \
        -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$work/$name" "${seeds[@]/#/$OLDPWD/}" >"$work/$name.log" 2>&1); then
    echo "fuzz $name: $(grep -m1 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') runs, no finding"
  else
    echo "fuzz $name: FAILED (inputs in $findings)"
    tail -n 60 "$work/$name.log"
    return 1
  fi
}
export -f run_target
export dir seconds work

# Each target is one process on one core.
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}'
