#!/usr/bin/env bash
# Answers of 10 MB and 40 MB, and one past the library's answer size limit
# (64 MiB), fetched by the online-services library's web request against curl
# fetching the same answer from the same loopback HTTPS server
# (bench/measure.py: best of interleaved rounds, peak memory of each). Ours
# holds the whole answer in memory, as the services read it; the answer past
# the limit is refused once the limit is reached. Run by scripts/bench.sh.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/large_answer.XXXXXX")
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

host=services.ravo.example
declare -A sizes=([10mb]=10000000 [40mb]=40000000 [past_limit]=70000000)
routes=""
for name in 10mb 40mb past_limit; do
  head -c "${sizes[$name]}" /dev/urandom >"$work/$name.bin"
  routes+="${routes:+,}\"/answers/$name\": [{\"body_file\": \"$work/$name.bin\"}]"
done
echo "{\"names\": [\"$host\"], \"routes\": {$routes}}" >"$work/script.json"
"$bin/https_server" --script "$work/script.json" --ca-out "$work/ca.pem" --port-out "$work/port.txt" 2>/dev/null &
server_pid=$!
for _ in $(seq 600); do [ -f "$work/port.txt" ] && break; sleep 0.1; done
connect_to=$host:443:127.0.0.1:$(cat "$work/port.txt")
export RAVO_EXTRA_CA_FILE=$work/ca.pem RAVO_CONNECT_TO=$connect_to

for name in 10mb 40mb past_limit; do
  url=https://$host/answers/$name
  expected=${sizes[$name]}
  [ "$name" = past_limit ] && expected=refused
  python3 "$(dirname "$0")/../measure.py" "large_answer_$name" --cwd "$work" \
    "ours=exec '$bin/bench_large_answer' '$url' $expected" \
    "curl=exec curl -sf -o /dev/null --cacert ca.pem --connect-to '$connect_to' '$url'"
done
