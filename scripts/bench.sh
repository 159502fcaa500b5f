#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and runs each of them, side by side
# with its peer tools where it has a run.sh, then prints one table of time
# ratios and peak memory. Never part of the tests.
# RAVO_BENCH_ONLY=<folder> runs one benchmark folder of bench/.
#
# Result lines: every measured run prints one line (bench/measure.sh writes it)
#   RAVO-BENCH <benchmark>|<tool>|<wall seconds>|<peak resident KiB>
# and the tool named "ours" is the program's side. The table gives each tool's
# time divided by ours: above 1 the tool is slower than ours.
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
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for folder in bench/*/; do
  name=$(basename "$folder")
  [ -n "${RAVO_BENCH_ONLY:-}" ] && [ "$RAVO_BENCH_ONLY" != "$name" ] && continue
  echo "== $name"
  if [ -x "$folder/run.sh" ]; then
    "$folder/run.sh" | tee -a "$results"
  elif [ -x "$RAVO_BENCH_BIN/bench_$name" ]; then
    "$RAVO_BENCH_BIN/bench_$name" | tee -a "$results"
  fi
done

echo
grep '^RAVO-BENCH ' "$results" | sed 's/^RAVO-BENCH //' | awk -F'|' '
  { bench[NR] = $1; tool[NR] = $2; secs[NR] = $3; kib[NR] = $4; if ($2 == "ours") ours[$1] = $3 }
  END {
    printf "%-18s %-16s %9s %14s %10s\n", "benchmark", "tool", "seconds", "time / ours", "peak MiB"
    for (i = 1; i <= NR; i++) {
      ratio = (bench[i] in ours && ours[bench[i]] > 0) ? sprintf("%.2f", secs[i] / ours[bench[i]]) : "-"
      printf "%-18s %-16s %9.2f %14s %10.1f\n", bench[i], tool[i], secs[i], ratio, kib[i] / 1024
    }
  }'

