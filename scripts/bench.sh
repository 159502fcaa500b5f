#!/usr/bin/env bash
# Builds a Release tree with the benchmarks and runs each of them, side by side
# with its peer tools where it has a run.sh, then prints one table of time
# ratios and peak memory. Never part of the tests.
# RAVO_BENCH_ONLY=<folder> runs one benchmark folder of bench/;
# RAVO_BENCH_ROUNDS=<n> sets the rounds of bench/measure.py (default 5).
# RAVO_BENCH_BASE=<commit> compares this tree with that commit: its Release
# bench tree is built in build-bench-base/ (kept for the next run of the same
# commit), and the package install (package_install, package_100k), the
# installed-files check and the start-up road measure its program as one more
# tool, "base <short hash>", in the same interleaved rounds as ours. Such a
# run does only those three folders (RAVO_BENCH_ONLY still picks one); a
# folder whose program the commit lacks says so and runs without it.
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
compared=" package_install installed_files startup_road "
if [ -n "${RAVO_BENCH_BASE:-}" ]; then
  commit=$(git rev-parse --verify --quiet "$RAVO_BENCH_BASE^{commit}") || {
    echo "bench.sh: RAVO_BENCH_BASE=$RAVO_BENCH_BASE names no commit" >&2
    exit 1
  }
  short=$(git rev-parse --short "$commit")
  base=build-bench-base
  # The commit's files come from git archive, not a worktree, so the
  # repository's list of worktrees stays as it was. Another commit starts
  # the folder afresh: the unpacked files carry the commit's time, which an
  # older build's outputs could look newer than.
  if [ "$(cat "$base/commit" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$base"
    mkdir -p "$base/src"
    git archive "$commit" | tar -x -C "$base/src"
    echo "$commit" >"$base/commit"
  fi
  echo "== the base build, $short"
  # A target the commit cannot build leaves its program out; the benchmarks
  # that need it say so and run without the comparison.
  { cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVO_BUILD_BENCH=ON \
      -DRAVO_BUILD_TESTS=OFF >/dev/null && cmake --build "$base/build" -j "$(nproc)" -- -k 0; } ||
    echo "bench.sh: the build of $short failed in part; benchmarks whose program it lacks run without it"
  export RAVO_BENCH_BASE_BIN="$PWD/$base/build/bin" RAVO_BENCH_BASE_NAME="base $short"
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for folder in bench/*/; do
  name=$(basename "$folder")
  [ -n "${RAVO_BENCH_ONLY:-}" ] && [ "$RAVO_BENCH_ONLY" != "$name" ] && continue
  [ -z "${RAVO_BENCH_ONLY:-}" ] && [ -n "${RAVO_BENCH_BASE:-}" ] && [[ $compared != *" $name "* ]] && continue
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

