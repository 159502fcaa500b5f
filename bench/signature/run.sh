#!/usr/bin/env bash
# A signature check of a 75 MB signed program (one of ours padded with random
# bytes to the size of the demo's debug build; a program still runs with
# them) with InspectSignature, against sha256sum of the same file: reading
# and hashing it once is what a check must come close to. "ours, 4 checks"
# checks it four times in one process, as the start-up road checks its copy:
# an unchanged file is verified once. From a warm page cache
# (bench/measure.py: best of interleaved rounds). The signer and its CA are
# made here with openssl.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
measure=$(cd "$(dirname "$0")/.." && pwd)/measure.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Bench signing CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key -out signer.csr \
  -subj "/CN=Bench signer" 2>/dev/null
printf 'extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n' >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
  -out signer.pem 2>/dev/null

cp "$bin/bench_signature" program
head -c $((75 * 1000 * 1000 - $(stat -c %s program))) /dev/urandom >>program
"$bin/sign_file" --key signer.key --cert signer.pem program program.signed
export RAVO_EXTRA_CA_FILE=$work/ca.pem
RAVO_SIGNER_THUMBPRINTS=$("$bin/sign_file" --thumbprint signer.pem)
export RAVO_SIGNER_THUMBPRINTS
# The check must pass before it is timed; the signed copy still runs.
"$bin/bench_signature" program.signed >/dev/null || { echo "the signature check failed" >&2; exit 1; }
chmod +x program.signed
./program.signed program.signed >/dev/null || { echo "the signed program does not run" >&2; exit 1; }

python3 "$measure" signature --cwd "$work" \
  "ours=exec '$bin/bench_signature' program.signed" \
  "ours, 4 checks=exec '$bin/bench_signature' program.signed 4" \
  "sha256sum=exec sha256sum program.signed"
