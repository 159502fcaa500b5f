#!/usr/bin/env bash
# SHA-256 of a 1 GiB file: our hasher against openssl dgst -sha256, from a
# warm page cache, each checked to give the same digest.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
source "$(dirname "$0")/../measure.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/package.bin"
cat "$work/package.bin" >/dev/null
measure sha256 ours "$bin/bench_sha256" "$work/package.bin"
ours=$(cat "$work/out")
measure sha256 "openssl dgst" openssl dgst -sha256 -r "$work/package.bin"
[ "$ours" = "$(cut -d' ' -f1 "$work/out")" ] || { echo "digests differ" >&2; exit 1; }
