#!/usr/bin/env bash
# Writes one tree of 2,000 files with our zip writer, zip -r and 7z a -tzip,
# and prints each one's wall time and peak memory.
# Run by scripts/bench.sh, which builds bench_zip_write into RAVO_BENCH_BIN.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
source "$(dirname "$0")/../measure.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 40 folders of 50 files, 1 to 16 KiB each, mostly text with some noise.
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(2000)
words = [bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(500)]
for d in range(40):
    folder = os.path.join(root, 'folder%02d' % d)
    os.makedirs(folder)
    for f in range(50):
        size = rng.randint(1024, 16 * 1024)
        text = bytearray()
        while len(text) < size:
            text += b' '.join(rng.choice(words) for _ in range(12)) + b'\n'
            if rng.random() < 0.05:
                text += rng.randbytes(64)
        with open(os.path.join(folder, 'file%02d.txt' % f), 'wb') as out:
            out.write(text[:size])
PY

cd "$work/tree"
measure zip_write ours "$bin/bench_zip_write" . "$work/ours.zip"
measure zip_write "zip -r" zip -q -r "$work/zip.zip" .
measure zip_write "7z a -tzip" 7z a -tzip -bd "$work/7z.zip" .
# Our archive must be as sound as theirs.
unzip -tq "$work/ours.zip" >/dev/null
