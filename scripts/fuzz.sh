#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time, starting
# from its committed seeds and regression inputs. New inputs stay in a
# temporary folder; a crash fails the run and leaves its input under
# build-fuzz/findings/<target>/ (fix it and keep the input in
# fuzz/regressions/<target>/, which the normal tests replay).
#   RAVO_FUZZ_SECONDS   time per target (default 60)
#   RAVO_FUZZ_ONLY      run one target
#   RAVO_FUZZ_SEED      start every target from this seed (libFuzzer's -seed=);
#                       unset, each run draws new random inputs
#   RAVO_FUZZ_RUNS      "fixed" (with RAVO_FUZZ_SEED; the test script's fuzz
#                       stage): instead of libFuzzer, fixed_<name> runs each
#                       target over its seeds and regression inputs, then the
#                       number of inputs fuzz/fixed_runs.txt gives it, made
#                       from those files by mutations drawn from the seed
#                       alone. Coverage, which varies from run to run with
#                       time, threads and addresses, does not steer them, so
#                       every machine runs the same inputs: the digest printed
#                       per target shows it. RAVO_FUZZ_SECONDS does not apply.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-fuzz
seconds=${RAVO_FUZZ_SECONDS:-60}
seed=${RAVO_FUZZ_SEED:-}
runs_mode=${RAVO_FUZZ_RUNS:-}
if [ -n "$seed" ] && ! [[ $seed =~ ^[0-9]+$ ]]; then
  echo "fuzz.sh: RAVO_FUZZ_SEED must be a whole number" >&2
  exit 2
fi
if [ -n "$runs_mode" ] && [ "$runs_mode" != fixed ]; then
  echo "fuzz.sh: RAVO_FUZZ_RUNS is either unset or \"fixed\"" >&2
  exit 2
fi
if [ "$runs_mode" = fixed ] && [ -z "$seed" ]; then
  echo "fuzz.sh: RAVO_FUZZ_RUNS=fixed needs RAVO_FUZZ_SEED" >&2
  exit 2
fi
jobs=$(nproc)
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_FUZZ=ON -DRAVO_UNITY=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
targets=()
for source in fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  [ -n "${RAVO_FUZZ_ONLY:-}" ] && [ "$RAVO_FUZZ_ONLY" != "$name" ] && continue
  targets+=("$name")
done
# Only the programs this run starts are built.
program=fuzz
[ "$runs_mode" = fixed ] && program=fixed
# shellcheck disable=SC2046
cmake --build "$dir" -j "$jobs" --target $(printf "${program}_%s " "${targets[@]}")

# The fixed number of inputs of a target (RAVO_FUZZ_RUNS=fixed).
fixed_runs() {
  awk -v name="$1" '$1 == name { print $2 }' fuzz/fixed_runs.txt
}
if [ "$runs_mode" = fixed ]; then
  for name in "${targets[@]}"; do
    if [ -z "$(fixed_runs "$name")" ]; then
      echo "fuzz.sh: fuzz/fixed_runs.txt gives no run count for $name" >&2
      exit 2
    fi
  done
fi

run_target() {
  local name=$1 findings="$PWD/$dir/findings/$1"
  mkdir -p "$work/$name" "$findings"
  if [ "$runs_mode" = fixed ]; then
    local runs
    runs=$(fixed_runs "$name")
    if (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/$dir/bin/fixed_$name" "$OLDPWD/fuzz" "$name" "$seed" \
          "$runs" "$findings" >"$work/$name.log" 2>&1); then
      echo "fuzz $name: $(tail -n 1 "$work/$name.log"), no finding"
      return 0
    fi
  else
    local seeds=("fuzz/corpus/$name")
    [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
    local options=(-max_total_time="$seconds")
    [ -n "$seed" ] && options+=(-seed="$seed")
    if (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/$dir/bin/fuzz_$name" "${options[@]}" \
          -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
          "$work/$name" "${seeds[@]/#/$OLDPWD/}" >"$work/$name.log" 2>&1); then
      echo "fuzz $name: $(grep -m1 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') runs${seed:+ from seed $seed}, no finding"
      return 0
    fi
  fi
  echo "fuzz $name: FAILED (inputs in $findings)"
  tail -n 60 "$work/$name.log"
  return 1
}
export -f run_target fixed_runs
export dir seconds work seed runs_mode

# Each target is one process on one core.
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}'
