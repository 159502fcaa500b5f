#!/usr/bin/env bash
# Installing the synthetic launcher package (2,000 files, 190 MB: mostly small
# assets and a few large files of text, repetitive binary and incompressible
# bytes, zipped by Info-ZIP) with the update engine's own code, against
# unpacking the same archive with bsdtar, 7z and unzip, from a warm page cache.
# Ours also reads every file back for its CRC-32 and writes the main log.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
source "$(dirname "$0")/../measure.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/bench_package_install" tree "$work/tree" >/dev/null
(cd "$work/tree" && zip -q -r ../package.zip .)
package=$work/package.zip
dest=$work/dest
fresh() { rm -rf "$dest" "$dest.log" && mkdir "$dest"; }

# One unmeasured install warms the cache and checks the result against the tree.
fresh
"$bin/bench_package_install" install "$package" "$dest" >/dev/null
diff -r -x .crcmap "$work/tree" "$dest" >/dev/null || { echo "installed files differ" >&2; exit 1; }

fresh
measure package_install ours "$bin/bench_package_install" install "$package" "$dest"
fresh
measure package_install "bsdtar -x" bsdtar -xf "$package" -C "$dest"
fresh
measure package_install "7z x" 7z x -y -o"$dest" "$package"
fresh
measure package_install unzip unzip -q -o "$package" -d "$dest"
