#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: a normal
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build; the
# concurrency suites (labels in tsan_labels) also run under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

# Concurrency suites under ThreadSanitizer, after the two full runs;
# RAVO_TSAN_ONLY=1 runs only this part. Each label's suite is tests_<label>.
tsan_labels="zip sdk foundation platform patcher"
run_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_TSAN=ON
  # shellcheck disable=SC2046
  cmake --build build-tsan -j "$jobs" --target $(printf 'tests_%s ' $tsan_labels)
  # A label that selects nothing would pass silently: refuse it.
  for label in $tsan_labels; do
    if ctest --test-dir build-tsan -N -L "^${label}\$" | grep -q '^Total Tests: 0$'; then
      echo "test.sh: the label '$label' selects no test" >&2
      exit 1
    fi
  done
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 600 -L "^(${tsan_labels// /|})$"
}
if [ "${RAVO_TSAN_ONLY:-0}" != 1 ]; then
  run_suite build
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DRAVO_SANITIZE=ON
fi
run_tsan
