#!/usr/bin/env bash
# Installs the synthetic launcher package with the update engine's own code
# and unpacks the same archive with bsdtar, 7z and unzip, round by round in
# one run; prints each tool's median wall time, its ratio to bsdtar and its
# peak memory (maximum resident set, /usr/bin/time). Run by scripts/bench.sh.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh, which builds the benchmarks}
rounds=${RAVO_BENCH_ROUNDS:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/package_install.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bin/bench_package_install" tree "$work/tree"
(cd "$work/tree" && zip -q -r ../package.zip .)
echo "package: $(du -m "$work/package.zip" | cut -f1) MB, $rounds rounds"

tools=(ravo bsdtar 7z unzip)
declare -A label=([ravo]="InstallZipPackage" [bsdtar]="bsdtar -x" [7z]="7z x" [unzip]="unzip")
package=$work/package.zip
out=$work/out
command_of() {
  case $1 in
    ravo) cmd=("$bin/bench_package_install" install "$package" "$out") ;;
    bsdtar) cmd=(bsdtar -xf "$package" -C "$out") ;;
    7z) cmd=(7z x -y -o"$out" "$package") ;;
    unzip) cmd=(unzip -q -o "$package" -d "$out") ;;
  esac
}

# Rounds interleave the tools, so a busy moment of the machine hits all alike.
for ((r = 0; r < rounds; r++)); do
  for tool in "${tools[@]}"; do
    rm -rf "$out" "$out.log"
    mkdir "$out"
    command_of "$tool"
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/rss" "${cmd[@]}" >/dev/null
    end=$(date +%s%N)
    echo "$tool $(((end - start) / 1000000)) $(cat "$work/rss")" >>"$work/results"
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
base=$(awk '$1 == "bsdtar" { print $2 }' "$work/results" | median)
printf '%-20s %10s %10s %14s\n' tool "median ms" "vs bsdtar" "peak MiB"
for tool in "${tools[@]}"; do
  ms=$(awk -v t="$tool" '$1 == t { print $2 }' "$work/results" | median)
  peak=$(awk -v t="$tool" '$1 == t && $3 > m { m = $3 } END { print m }' "$work/results")
  awk -v name="${label[$tool]}" -v ms="$ms" -v base="$base" -v peak="$peak" \
    'BEGIN { printf "%-20s %10d %10.2f %14.1f\n", name, ms, ms / base, peak / 1024 }'
done
