#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and runs each of them, side by side
# with its peer tools where it has a run.sh, then prints one table of time
# ratios and peak memory. Never part of the tests.
# RAVO_BENCH_ONLY=<folder> runs one benchmark folder of bench/;
# RAVO_BENCH_ROUNDS=<n> sets the rounds of bench/measure.py (default 5).
#
# Result lines: each tool of a benchmark prints one line
#   RAVO-BENCH <benchmark>|<tool>|<wall seconds>|<CPU seconds>|<peak resident KiB>
# (bench/measure.py writes them: the best of interleaved rounds; a benchmark
# that measures no CPU time leaves that field out), and the tool named "ours"
# is the program's side. The table gives each tool's time divided by ours:
# above 1 the tool is slower than ours. On a shared machine the CPU ratio is
# the steadier one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVO_BUILD_BENCH=ON -DRAVO_BUILD_TESTS=OFF >/dev/null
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
# Google Benchmark colours its lines even into a pipe: the colour codes go first.
sed 's/\x1b\[[0-9;]*m//g' "$results" | grep '^RAVO-BENCH ' | sed 's/^RAVO-BENCH //' | awk -F'|' '
  function ratio(value, base) { return (value != "" && base != "" && base > 0) ? sprintf("%.2f", value / base) : "-" }
  {
    bench[NR] = $1; tool[NR] = $2; wall[NR] = $3
    if (NF >= 5) { cpu[NR] = $4; kib[NR] = $5 } else { cpu[NR] = ""; kib[NR] = $4 }
    if ($2 == "ours") { oursWall[$1] = wall[NR]; oursCpu[$1] = cpu[NR] }
  }
  END {
    printf "%-16s %-18s %8s %8s %11s %10s %9s\n", "benchmark", "tool", "wall s", "CPU s", "wall/ours", "CPU/ours", "peak MiB"
    for (i = 1; i <= NR; i++) {
      printf "%-16s %-18s %8.3f %8s %11s %10s %9.1f\n", bench[i], tool[i], wall[i],
        cpu[i] == "" ? "-" : sprintf("%.3f", cpu[i]), ratio(wall[i], oursWall[bench[i]]),
        ratio(cpu[i], oursCpu[bench[i]]), kib[i] / 1024
    }
  }'

