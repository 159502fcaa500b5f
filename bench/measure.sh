# Shared by the run.sh scripts: measure <benchmark> <tool> <command...> runs
# the command once under /usr/bin/time, keeps its output in $work/out and
# prints the result line that scripts/bench.sh collects (format at its top).
measure() {
  local benchmark=$1 tool=$2
  shift 2
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out"
  read -r seconds kib <"$work/time"
  echo "RAVO-BENCH $benchmark|$tool|$seconds|$kib"
}
