#!/usr/bin/env bash
# The start-up road against two HTTPS fetches by curl, on the same loopback
# release server (tools/release_server): the time from starting Tidewell.exe
# (a Steam start of the program signed as a release is, so it runs on as its
# versioned copy through a start task; the launcher installed and the
# manifest already current) to
# the launcher's start, and the time of two curl runs that each fetch the
# manifest. Prints the best round of each as result lines (format at the top
# of scripts/bench.sh; peak memory of Tidewell.exe, and of the larger curl
# run) and the ratio, whose goal is at most 1.5: on a shared machine load
# only ever adds time, so the least time is the steadiest. Run by
# scripts/bench.sh.
set -euo pipefail
bin=${RAVO_BENCH_BIN:?run through scripts/bench.sh, which builds the benchmarks}
rounds=${RAVO_BENCH_ROUNDS:-15}
work=$(mktemp -d "${TMPDIR:-/tmp}/startup_road.XXXXXX")
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

"$bin/release_server" --folder "$work/server" --sign-program "$bin/Tidewell.exe" 2>/dev/null &
server_pid=$!
for _ in $(seq 600); do [ -f "$work/server/port.txt" ] && break; sleep 0.1; done
connect_to=$(cat "$work/server/connect_to.txt")
manifest_url=https://download.ravo.example/launcher/release/ravo_installer_shared.json

home=$work/home
mkdir -p "$home/.config" "$home/.local/share"
mkdir -p -m 700 "$work/machine"  # the program refuses a machine folder others can change
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share RAVO_PLATFORM_ROOT=$work/machine
export RAVO_CONNECT_TO=$connect_to RAVO_EXTRA_CA_FILE=$work/server/trust.pem
export RAVO_SIGNER_THUMBPRINTS=$(cat "$work/server/signers.txt")
export SteamAppId=480 SteamGameId=480 SteamOverlayGameId=480 STEAMID=76561197960287930

starts() { grep -hs '"event":"start"' "$home"/.local/share/RAVO\ Launcher/app-*/fake_launcher.jsonl || true; }

# One run of the program: the milliseconds from its start to the launcher's
# (the launcher stamps its start line), then the launcher is ended, which
# ends the program too.
road() {
  local before line begin
  before=$(starts | wc -l)
  begin=$(date +%s%N)
  (cd "$work" && exec /usr/bin/time -f %M -o "$work/road.kib" "$work/server/program/Tidewell.exe") &
  local program=$!
  for _ in $(seq 6000); do
    [ "$(starts | wc -l)" -gt "$before" ] && break
    sleep 0.005
  done
  line=$(starts | tail -n 1)
  kill "$(sed 's/.*"pid":\([0-9]*\).*/\1/' <<<"$line")"
  wait "$program" || true
  # A launcher that came up removes its start marker; this one was ended.
  rm -f "$home"/.local/share/RAVO\ Launcher/app-*/.start
  echo "$(($(sed 's/.*"t":\([0-9]*\).*/\1/' <<<"$line") - begin / 1000000)) $(cat "$work/road.kib")"
}

fetches() {
  local begin end kib=0
  begin=$(date +%s%N)
  for _ in 1 2; do
    /usr/bin/time -f %M -o "$work/curl.kib" \
      curl -sf -o /dev/null --cacert "$work/server/trust.pem" --connect-to "$connect_to" "$manifest_url"
    kib=$((kib > $(cat "$work/curl.kib") ? kib : $(cat "$work/curl.kib")))
  done
  end=$(date +%s%N)
  echo "$(((end - begin) / 1000000)) $kib"
}

road >/dev/null  # the first start installs the release
[ "$(starts | wc -l)" -ge 1 ] || { echo "the release was not installed"; exit 1; }
for ((r = 0; r < rounds; r++)); do
  echo "road $(road)" >>"$work/results"
  echo "curl $(fetches)" >>"$work/results"
done

best() { sort -n | awk 'NR == 1'; }
road_ms=$(awk '$1 == "road" { print $2 }' "$work/results" | best)
curl_ms=$(awk '$1 == "curl" { print $2 }' "$work/results" | best)
road_kib=$(awk '$1 == "road" && $3 > m { m = $3 } END { print m }' "$work/results")
curl_kib=$(awk '$1 == "curl" && $3 > m { m = $3 } END { print m }' "$work/results")
awk -v ms="$road_ms" -v kib="$road_kib" 'BEGIN { printf "RAVO-BENCH startup_road|ours|%.3f|%d\n", ms / 1000, kib }'
awk -v ms="$curl_ms" -v kib="$curl_kib" 'BEGIN { printf "RAVO-BENCH startup_road|curl, 2 fetches|%.3f|%d\n", ms / 1000, kib }'
awk -v a="$road_ms" -v b="$curl_ms" -v n="$rounds" \
  'BEGIN { printf "start-up road %d ms, two curl fetches %d ms (best of %d): ratio %.2f, goal at most 1.50\n", a, b, n, a / b }'
