#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and runs each of them, side by side
# with its peer tools where it has a run.sh. Never part of the tests.
# RAVO_BENCH_ONLY=<folder> runs one benchmark folder of bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

dir=build-bench
# g++ 12 at -O3 reports string concatenations as overlapping copies (a known
# false -Wrestrict); the tests' -O2 builds keep the warning.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-restrict -DRAVO_BUILD_BENCH=ON \
  -DRAVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

export RAVO_BENCH_BIN="$PWD/$dir/bin"
for folder in bench/*/; do
  name=$(basename "$folder")
  [ -n "${RAVO_BENCH_ONLY:-}" ] && [ "$RAVO_BENCH_ONLY" != "$name" ] && continue
  echo "== $name"
  if [ -x "$folder/run.sh" ]; then
    "$folder/run.sh"
  elif [ -x "$RAVO_BENCH_BIN/bench_$name" ]; then
    "$RAVO_BENCH_BIN/bench_$name"
  fi
done
