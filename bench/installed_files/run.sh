#!/usr/bin/env bash
# The full installed-files check of a 190 MB launcher folder (1,900 files of
# 100 KB in 38 folders) against reading the same bytes with cat, from a warm
# page cache (bench/measure.py: best of interleaved rounds). With a base build
# (RAVO_BENCH_BASE of scripts/bench.sh) its check runs too, as one more tool
# of the same rounds.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
source "$(dirname "$0")/../base_program.sh"
base=$(base_program installed_files bench_installed_files)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/app" <<'PY'
import os, random, sys, zlib
root = sys.argv[1]
rng = random.Random(190)
lines = []
for d in range(38):
    folder = "folder%02d" % d
    os.makedirs(os.path.join(root, folder))
    for f in range(50):
        name = "%s/file%02d.bin" % (folder, f)
        data = rng.randbytes(100000)
        with open(os.path.join(root, name), "wb") as out:
            out.write(data)
        lines.append("%s\t%x\n" % (name, zlib.crc32(data)))
text = "".join(lines)
# The CRC stamp: marker 07 43 52 4D 00 and the CRC-32 of the text (LF as read in text mode).
trailer = b"\x07CRM\x00" + zlib.crc32(text.encode()).to_bytes(4, "little")
with open(os.path.join(root, ".crcmap"), "wb") as out:
    out.write(text.replace("\n", "\r\n").encode() + trailer.replace(b"\n", b"\r\n"))
PY
tools=("ours=exec '$bin/bench_installed_files' app")
"$bin/bench_installed_files" "$work/app" || { echo "the folder fails its check" >&2; exit 1; }
if [ -n "$base" ]; then
  "$base" "$work/app" || { echo "the folder fails the base build's check" >&2; exit 1; }
  tools+=("$RAVO_BENCH_BASE_NAME=exec '$base' app")
fi
python3 "$(dirname "$0")/../measure.py" installed_files --cwd "$work" \
  "${tools[@]}" \
  "cat=find app -type f -name '*.bin' -print0 | xargs -0 cat >/dev/null"
