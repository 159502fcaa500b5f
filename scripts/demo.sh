#!/usr/bin/env bash
# The main job: builds the program and starts it the way a user would, each
# run on a private stand-in machine, then shows what it did (exit code, the
# files it wrote and its main log). Extra arguments go to a third run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tidewell_program ravo_tools
program="$PWD/build/bin/Tidewell.exe"

# run <title> [VAR=value ...] -- [program arguments ...]
run() {
  local title=$1; shift
  local vars=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  local demo
  demo=$(mktemp -d /tmp/ravo-demo-XXXXXX)
  mkdir -p "$demo/home/.config" "$demo/home/.local/share" "$demo/machine"
  echo "=== $title"
  set +e
  (cd "$demo" && env HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config" \
     XDG_DATA_HOME="$demo/home/.local/share" RAVO_PLATFORM_ROOT="$demo/machine" \
     "${vars[@]}" timeout 120 "$program" "$@")
  local code=$?
  set -e
  echo "Tidewell.exe exited with code $code"
  echo "--- files written under $demo"
  (cd "$demo" && find . -type f | sort)
  find "$demo" -name tidewell.log -print0 | while IFS= read -r -d '' log; do
    echo "--- ${log#"$demo"/}"
    tr -d '\r' < "$log"
    echo
  done
}

run "Started without a storefront (no launcher installed)" --
run "Started by Steam (the three Steam variables set)" \
  SteamAppId=480 SteamGameId=480 SteamOverlayGameId=480 --
if [ $# -gt 0 ]; then
  run "Started with: $*" -- "$@"
fi
