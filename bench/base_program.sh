# Sourced by the run.sh scripts that compare with a base build
# (RAVO_BENCH_BASE of scripts/bench.sh).
# base_program <benchmark> <program> prints the path of the base build's
# <program>: nothing when no base build was asked for, and nothing but a line
# on standard error when that build lacks the program, so the benchmark runs
# without the comparison instead of failing.
base_program() {
  local benchmark=$1 program=$2
  [ -n "${RAVO_BENCH_BASE_BIN:-}" ] || return 0
  if [ -x "$RAVO_BENCH_BASE_BIN/$program" ]; then
    echo "$RAVO_BENCH_BASE_BIN/$program"
  else
    echo "$benchmark: the base build ($RAVO_BENCH_BASE_NAME) has no $program; measured without it" >&2
  fi
}
