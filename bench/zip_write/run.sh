#!/usr/bin/env bash
# Writes one tree of 2,000 files with our zip writer, zip -r and 7z a -tzip,
# and prints each one's wall time, peak memory and archive size.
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

printf '%-14s %9s %12s %12s\n' tool seconds "peak MiB" "archive KiB"
measure() {
  local name=$1 archive=$2
  shift 2
  (cd "$work/tree" && /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null)
  read -r seconds kib <"$work/time"
  awk -v n="$name" -v s="$seconds" -v k="$kib" -v a="$(stat -c %s "$archive")" \
    'BEGIN { printf "%-14s %9s %12.1f %12d\n", n, s, k / 1024, a / 1024 }'
}
measure ours "$work/ours.zip" "$bin/bench_zip_write" . "$work/ours.zip"
measure "zip -r" "$work/zip.zip" zip -q -r "$work/zip.zip" .
measure "7z a -tzip" "$work/7z.zip" 7z a -tzip -bd "$work/7z.zip" .
# Our archive must be as sound as theirs.
unzip -tq "$work/ours.zip" >/dev/null
