#!/usr/bin/env bash
# The start-up road against its floor, on the same loopback release server
# (tools/release_server): the time from starting Tidewell.exe (a Steam start
# of the program signed as a release is, so it runs on as its versioned copy
# through a start task; the launcher installed and the manifest already
# current) to the launcher's start, against two curl runs that each fetch the
# manifest and one spawn of the launcher. Each round waits until every
# process it started has ended (the copy outlives the launcher by the login
# wait). Prints the best round of each as result lines (format at the top of
# scripts/bench.sh; CPU time of all processes of a round, the launcher's on
# both sides; peak memory summed over the program's processes of a round, and
# over the curl runs), the ratio, whose goal is at most 1.5 (on a
# shared machine load only ever adds time, so the least time is the
# steadiest), where the best road's time went and each part's median over
# the rounds (where a typical round loses time the best one does not).
# Run by scripts/bench.sh.
# With a base build (RAVO_BENCH_BASE of scripts/bench.sh) its Tidewell.exe,
# signed by the release server's signer as ours is, takes the same road from
# a home of its own, in the same interleaved rounds.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh, which builds the benchmarks}
source "$(dirname "$0")/../base_program.sh"
base=$(base_program startup_road Tidewell.exe)
rounds=${RAVO_BENCH_ROUNDS:-15}
work=$(mktemp -d "${TMPDIR:-/tmp}/startup_road.XXXXXX")
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

"$bin/release_server" --folder "$work/server" --sign-program "$bin/Tidewell.exe" 2>/dev/null &
server_pid=$!
for _ in $(seq 600); do [ -f "$work/server/port.txt" ] && break; sleep 0.1; done
connect_to=$(cat "$work/server/connect_to.txt")
manifest_url=https://download.ravo.example/launcher/release/ravo_installer_shared.json

roads=(--road ours "$work/server/program/Tidewell.exe" "$work/ours")
if [ -n "$base" ]; then
  mkdir "$work/base-program"
  "$bin/sign_file" --key "$work/server/pki/launcher-builds-key.pem" --cert "$work/server/pki/launcher-builds-cert.pem" \
    "$base" "$work/base-program/Tidewell.exe"
  roads+=(--road "$RAVO_BENCH_BASE_NAME" "$work/base-program/Tidewell.exe" "$work/base")
fi

export RAVO_CONNECT_TO=$connect_to RAVO_EXTRA_CA_FILE=$work/server/trust.pem
export RAVO_SIGNER_THUMBPRINTS=$(cat "$work/server/signers.txt")
export SteamAppId=480 SteamGameId=480 SteamOverlayGameId=480 STEAMID=76561197960287930

# The rounds, their result lines and the breakdown: bench/startup_road/road.py,
# which gives each road its home and machine folder.
python3 "$(dirname "$0")/road.py" --rounds "$rounds" "${roads[@]}" --cwd "$work" \
  --log ".config/RAVO Launcher/Steam/tidewell.log" \
  --launcher-record-glob ".local/share/RAVO Launcher/app-*/fake_launcher.jsonl" \
  -- curl -sf -o /dev/null --cacert "$work/server/trust.pem" --connect-to "$connect_to" "$manifest_url"
