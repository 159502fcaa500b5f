#!/usr/bin/env bash
# Writes one tree of 2,000 files with our zip writer, zip -r and 7z a -tzip
# (bench/measure.py: best of interleaved rounds, each into a new archive).
# Run by scripts/bench.sh, which builds bench_zip_write into RAVO_BENCH_BIN.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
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

# Our archive must be as sound as theirs.
(cd "$work/tree" && "$bin/bench_zip_write" . "$work/ours.zip")
unzip -tq "$work/ours.zip" >/dev/null

python3 "$(dirname "$0")/../measure.py" zip_write --cwd "$work/tree" \
  --before 'rm -f ../ours.zip ../zip.zip ../7z.zip && sync' \
  "ours=exec '$bin/bench_zip_write' . ../ours.zip" \
  "zip -r=exec zip -q -r ../zip.zip ." \
  "7z a -tzip=exec 7z a -tzip -bd ../7z.zip ."
