#!/usr/bin/env bash
# Installing packages with the update engine's own code, against unpacking
# the same archive with bsdtar, 7z and unzip (bench/measure.py: best of
# interleaved rounds from a warm page cache, each into an empty folder after
# the previous run's writes were synced). Ours also reads every file back
# for its CRC-32 and writes the main log (three lines per file).
#   package_install: the synthetic launcher package, 2,000 files, 190 MB:
#     mostly small assets and a few large files of text, repetitive binary
#     and incompressible bytes.
#   package_100k: 100,000 small files (at most 2 KiB, 100 MB) in 1,000
#     folders.
# Both are made here by bench_package_install and zipped by Info-ZIP.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # <benchmark> <fixture kind>
  local name=$1 kind=$2
  rm -rf "$work/tree" "$work/package.zip" "$work/dest" "$work/dest.log"
  "$bin/bench_package_install" "$kind" "$work/tree" >/dev/null
  (cd "$work/tree" && zip -q -r ../package.zip .)

  # One install checked against the tree before anything is timed.
  mkdir "$work/dest"
  "$bin/bench_package_install" install "$work/package.zip" "$work/dest" >/dev/null
  diff -r -x .crcmap "$work/tree" "$work/dest" >/dev/null || { echo "installed files differ" >&2; exit 1; }
  rm -rf "$work/tree"

  python3 "$(dirname "$0")/../measure.py" "$name" --cwd "$work" \
    --before 'rm -rf dest dest.log && mkdir dest && sync' \
    "ours=exec '$bin/bench_package_install' install package.zip dest" \
    "bsdtar -x=exec bsdtar -xf package.zip -C dest" \
    "7z x=exec 7z x -y -bd -odest package.zip" \
    "unzip=exec unzip -q -o package.zip -d dest"
}

measure package_install tree
measure package_100k many
