#!/usr/bin/env bash
# The main job: builds the program and starts it the way a user would, on a
# private stand-in machine, then shows what it did (exit code, log, files).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tidewell_program ravo_tools

demo=$(mktemp -d /tmp/ravo-demo-XXXXXX)
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config" XDG_DATA_HOME="$demo/home/.local/share"
export RAVO_PLATFORM_ROOT="$demo/machine"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$RAVO_PLATFORM_ROOT"

set +e
(cd "$demo" && "$OLDPWD/build/bin/Tidewell.exe" "$@")
code=$?
set -e
echo "Tidewell.exe exited with code $code"
echo "--- files written under $demo"
find "$demo" -type f | sed "s|$demo/||" | sort
for log in $(find "$demo" -name tidewell.log); do
  echo "--- $log"; cat "$log"; echo
done
