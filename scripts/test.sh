#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test: a normal build,
# an AddressSanitizer + UndefinedBehaviorSanitizer build, the suites that run
# threads (labels in tsan_labels) under ThreadSanitizer, and each fuzz target
# over its seeds and the fixed number of inputs fuzz/fixed_runs.txt gives it,
# made from them by mutations drawn from a fixed seed alone (scripts/fuzz.sh),
# so every clean clone runs the same inputs and gets the same verdict (long
# runs with random seeds are scripts/fuzz.sh's own). Each stage builds only
# what it runs, each library and test suite from combined sources, the suites
# over one precompiled header. Debug information is line tables only
# (-g1): failures and sanitizer reports point at source lines, and nothing
# here reads more; the sanitizer builds use -O1. The free space is printed
# before and after each stage; on a disk with under 10 GiB free, a stage's
# build folder is removed once the stage passed.
# RAVO_TSAN_ONLY=1 runs only the ThreadSanitizer stage.
# RAVO_TEST_TIME_SCALE=F (a factor of at least 1) stretches every time limit
# the tests wait under together (tests/support/test_time.h), ctest's limit per
# test included, for a slow or busy machine; no check is loosened by it.
# RAVO_TEST_LOAD=N keeps N busy processes running beside the whole run (the
# builds too), as a loaded machine would, and stops them when the script ends.
# It sets nothing else: give RAVO_TEST_TIME_SCALE along with it as needed.
set -euo pipefail
cd "$(dirname "$0")/.."

load_pids=()
stop_load() {
  if [ ${#load_pids[@]} -gt 0 ]; then
    kill "${load_pids[@]}" 2>/dev/null || true
    wait "${load_pids[@]}" 2>/dev/null || true
  fi
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
load=${RAVO_TEST_LOAD:-0}
if ! [[ $load =~ ^[0-9]+$ ]]; then
  echo "test.sh: RAVO_TEST_LOAD must be a whole number of busy processes" >&2
  exit 2
fi
for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  load_pids+=($!)
done

# ctest's limit per test: `base` seconds stretched by RAVO_TEST_TIME_SCALE,
# read as the tests read it (a number of at least 1, else 1).
test_timeout() {
  local scale=${RAVO_TEST_TIME_SCALE:-1}
  [[ $scale =~ ^[0-9]+([.][0-9]*)?$ ]] || scale=1
  awk -v base="$1" -v scale="$scale" \
    'BEGIN { if (scale < 1) scale = 1; t = base * scale; printf "%d", (t == int(t)) ? t : int(t) + 1 }'
}

bash scripts/install-deps.sh

jobs=$(nproc)
optimised=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
lean=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1")
# Programs keep their debug information compressed: half the size on disk, in
# the build folders and in the copies the tests make of them.
compressed=(-DCMAKE_EXE_LINKER_FLAGS="-Wl,--compress-debug-sections=zlib")
started=$SECONDS
# Free space in MiB where the builds and the tests' temporary folders are.
free_mib() { df -Pm "$1" | awk 'NR == 2 { print $4 }'; }
report_space() {
  echo "test.sh: free space: $(free_mib .) MiB here, $(free_mib "${TMPDIR:-/tmp}") MiB in ${TMPDIR:-/tmp}"
}
# A stage that passed is done with its build folder: on a disk short of room
# (under 10 GiB free) it goes, so later stages and their tests have the room.
stage_done() {
  echo "test.sh: $1 took $((SECONDS - started)) s"
  if [ -n "${2:-}" ] && [ "$(free_mib .)" -lt 10240 ]; then
    echo "test.sh: removing $2, as its stage passed and the disk is short of room"
    rm -rf "$2"
  fi
  report_space
  started=$SECONDS
}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_TEST_PCH=ON -DRAVO_UNITY=ON "${compressed[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout "$(test_timeout 300)"
}

# Suites that run threads, under ThreadSanitizer after the two full runs. Each
# label's suite is tests_<label>. Reports of every process (the tools and
# programs the tests start too) go to files, and any report fails the stage.
tsan_labels="zip sdk services foundation platform patcher updater install e2e"
run_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_TSAN=ON -DRAVO_TEST_PCH=ON -DRAVO_UNITY=ON \
    "${compressed[@]}" \
    "${lean[@]}"
  # shellcheck disable=SC2046
  cmake --build build-tsan -j "$jobs" --target $(printf 'tests_%s ' $tsan_labels)
  # A label that selects nothing would pass silently: refuse it.
  for label in $tsan_labels; do
    if ctest --test-dir build-tsan -N -L "^${label}\$" | grep -q '^Total Tests: 0$'; then
      echo "test.sh: the label '$label' selects no test" >&2
      exit 1
    fi
  done
  local reports=$PWD/build-tsan/tsan-reports
  rm -rf "$reports" && mkdir -p "$reports"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report" \
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout "$(test_timeout 600)" -L "^(${tsan_labels// /|})$"
  if [ -n "$(ls -A "$reports")" ]; then
    cat "$reports"/*
    echo "test.sh: ThreadSanitizer reported from the processes above" >&2
    exit 1
  fi
}

report_space
if [ "${RAVO_TSAN_ONLY:-0}" != 1 ]; then
  run_suite build "${optimised[@]}"
  stage_done "normal build and tests" build
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DRAVO_SANITIZE=ON "${lean[@]}"
  stage_done "AddressSanitizer + UndefinedBehaviorSanitizer build and tests" build-asan
fi
run_tsan
stage_done "ThreadSanitizer build and tests" build-tsan
if [ "${RAVO_TSAN_ONLY:-0}" != 1 ]; then
  RAVO_FUZZ_SEED=20261213 RAVO_FUZZ_RUNS=fixed bash scripts/fuzz.sh
  stage_done "fuzzing"
fi
