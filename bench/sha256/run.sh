#!/usr/bin/env bash
# SHA-256 of a 1 GiB file: our hasher against openssl dgst -sha256, from a
# warm page cache (bench/measure.py: best of interleaved rounds), after both
# were checked to give the same digest.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/package.bin"
ours=$("$bin/bench_sha256" "$work/package.bin")
[ "$ours" = "$(openssl dgst -sha256 -r "$work/package.bin" | cut -d' ' -f1)" ] || { echo "digests differ" >&2; exit 1; }
python3 "$(dirname "$0")/../measure.py" sha256 --cwd "$work" \
  "ours=exec '$bin/bench_sha256' package.bin" \
  "openssl dgst=exec openssl dgst -sha256 -r package.bin"
