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
# Both are made here by bench_package_install and zipped by Info-ZIP. With a
# base build (RAVO_BENCH_BASE of scripts/bench.sh) its bench_package_install
# installs too, checked alike, as one more tool of the same rounds.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
source "$(dirname "$0")/../base_program.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # <benchmark> <fixture kind>
  local name=$1 kind=$2 base
  base=$(base_program "$name" bench_package_install)
  rm -rf "$work/tree" "$work/package.zip" "$work/dest" "$work/dest.log"
  "$bin/bench_package_install" "$kind" "$work/tree" >/dev/null
  (cd "$work/tree" && zip -q -r ../package.zip .)

  local installers=("$bin/bench_package_install") tools=("ours=exec '$bin/bench_package_install' install package.zip dest")
  if [ -n "$base" ]; then
    installers+=("$base")
    tools+=("$RAVO_BENCH_BASE_NAME=exec '$base' install package.zip dest")
  fi

  # One install of each build checked against the tree before anything is timed.
  local installer
  for installer in "${installers[@]}"; do
    rm -rf "$work/dest" "$work/dest.log"
    mkdir "$work/dest"
    "$installer" install "$work/package.zip" "$work/dest" >/dev/null
    diff -r -x .crcmap "$work/tree" "$work/dest" >/dev/null || { echo "$installer: installed files differ" >&2; exit 1; }
  done
  rm -rf "$work/tree"

  python3 "$(dirname "$0")/../measure.py" "$name" --cwd "$work" \
    --before 'rm -rf dest dest.log && mkdir dest && sync' \
    "${tools[@]}" \
    "bsdtar -x=exec bsdtar -xf package.zip -C dest" \
    "7z x=exec 7z x -y -bd -odest package.zip" \
    "unzip=exec unzip -q -o package.zip -d dest"
}

measure package_install tree
measure package_100k many
