#!/usr/bin/env bash
# The main job: builds the program as players get it, starts a release of the
# launcher on this machine (tools/release_server: a signed demo launcher, its package and the
# update manifest, served over HTTPS on loopback with a CA made at start) and
# runs Tidewell.exe the way Steam starts it, on a private stand-in machine with
# nothing installed. It shows what happened: the requests the server got, the
# files installed, the main log and the splash window's snapshots, and ends
# with the installed launcher running from its version folder, then stops it.
# Extra arguments are passed to Tidewell.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The program as a player gets it: optimised, without debug information (a
# debug build is many times larger, and every signature check and copy of it
# on the start-up road slower). The tests keep their own build.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)" --target tidewell_program ravo_tools
bin="$PWD/build-release/bin"

demo=$(mktemp -d /tmp/ravo-demo-XXXXXX)
home="$demo/home"
mkdir -p "$home/.config" "$home/.local/share" "$demo/snapshots"
# The stand-in machine refuses a folder other users could change.
mkdir -p -m 700 "$demo/machine"
server_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT

# Waits up to $2 seconds for a command to succeed.
wait_for() {
  local check=$1 seconds=$2
  for _ in $(seq $((seconds * 10))); do
    eval "$check" && return 0
    sleep 0.1
  done
  return 1
}

echo "=== The release server"
"$bin/release_server" --folder "$demo/server" --mandatory --sign-program "$bin/Tidewell.exe" &
server_pid=$!
wait_for '[ -f "$demo/server/port.txt" ]' 60 || { echo "the release server did not start"; exit 1; }
echo "--- manifest served at https://download.ravo.example/launcher/release/ravo_installer_shared.json"
cat "$demo/server/release/ravo_installer_shared.json"
echo

echo "=== Tidewell.exe started by Steam, nothing installed"
root="$home/.local/share/RAVO Launcher"
(cd "$demo" && exec env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
   RAVO_PLATFORM_ROOT="$demo/machine" RAVO_SNAPSHOT_DIR="$demo/snapshots" \
   RAVO_CONNECT_TO="$(cat "$demo/server/connect_to.txt")" RAVO_EXTRA_CA_FILE="$demo/server/trust.pem" \
   RAVO_SIGNER_THUMBPRINTS="$(cat "$demo/server/signers.txt")" \
   SteamAppId=480 SteamGameId=480 SteamOverlayGameId=480 STEAMID=76561197960287930 \
   "$demo/server/program/Tidewell.exe" "$@") &
program_pid=$!

record=""
if wait_for 'record=$(find "$root" -name fake_launcher.jsonl 2>/dev/null | head -n 1); [ -n "$record" ] && grep -q "\"event\":\"start\"" "$record"' 120; then
  launcher=$(dirname "$record")
  launcher_pid=$(grep -m1 '"event":"start"' "$record" | sed 's/.*"pid":\([0-9]*\).*/\1/')
  echo "--- the launcher runs from its version folder"
  echo "folder: $launcher"
  echo "process: $(tr '\0' ' ' < "/proc/$launcher_pid/cmdline" 2>/dev/null || echo "$launcher_pid (ended)")"
  echo "--- stopping the launcher; Tidewell.exe ends with it"
  kill "$launcher_pid" 2>/dev/null || true
else
  echo "--- no launcher was started"
fi
set +e
wait "$program_pid"
code=$?
set -e
program_pid=""
echo "Tidewell.exe exited with code $code"

echo "--- requests the release server got"
cat "$demo/server/requests.jsonl"
echo "--- files installed under $root"
(cd "$root" 2>/dev/null && find . -type f | sort) || echo "(none)"
echo "--- message boxes"
cat "$demo/machine/message_boxes.jsonl" 2>/dev/null || echo "(none)"
echo "--- splash window snapshots in $demo/snapshots"
ls "$demo/snapshots"
find "$home" -name tidewell.log -print0 | while IFS= read -r -d '' log; do
  echo "--- ${log#"$demo"/}"
  tr -d '\r' < "$log"
  echo
done
