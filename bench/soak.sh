#!/usr/bin/env bash
# Runs the test suite again and again while other work keeps cores busy, to
# show that no test depends on an idle machine. Outside CI.
#
#   bench/soak.sh suite PRESET [RUNS]          whole runs of one preset
#   bench/soak.sh repeat PRESET RUNS REGEX     the tests matching REGEX, RUNS times each
#
# BUSY busy loops run meanwhile (default: half the cores; 0 for none). Each
# run's output goes to build/soak/; the script prints one line per run and the
# stop times that the stalled-call tests print.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?suite or repeat}
preset=${2:?preset}
runs=${3:-1}
busy=${BUSY:-$(($(nproc) / 2))}
out=build/soak
mkdir -p "$out"

loops=()
stop_loops() { for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_loops EXIT
for ((i = 0; i < busy; i++)); do
  (while :; do :; done) &
  loops+=($!)
done

stop_times() {
  grep -hoE '(stop|shutdown|screenStop)[a-zA-Z ]* during a stalled [^:]*: [0-9]+ ms' "$1" |
    awk -F': ' '{ ms = $NF + 0; n[$1]++; if (!($1 in lo) || ms < lo[$1]) lo[$1] = ms
      if (ms > hi[$1]) hi[$1] = ms } END { for (k in n) printf "  %s: %d times, %d-%d ms\n", k, n[k], lo[k], hi[k] }' || true
}

failed=0
# One ctest run: its line, the failed tests and the stop times.
run() {
  local what=$1 log=$2
  shift 2
  local started result=passed
  started=$(date +%s)
  if ! ctest --preset "$preset" -V --parallel "$(nproc)" --timeout 300 "$@" >"$log" 2>&1; then
    result=FAILED
    failed=$((failed + 1))
  fi
  echo "$what ($busy busy loops): $result in $(($(date +%s) - started)) s"
  grep -E '^[0-9]+% tests passed' "$log" || true
  grep -E 'The following tests FAILED' -A 20 "$log" | grep -E '^\s+[0-9]+ - ' || true
  stop_times "$log"
}

case $mode in
suite)
  for ((i = 1; i <= runs; i++)); do
    run "$preset run $i" "$out/$preset-suite-$i.log"
  done
  ;;
repeat)
  regex=${4:?regex}
  run "$preset: tests matching '$regex', up to $runs times each" "$out/$preset-repeat-$(date +%s%N).log" \
    -R "$regex" --repeat until-fail:"$runs"
  ;;
*)
  echo "usage: $0 suite PRESET [RUNS] | repeat PRESET RUNS REGEX" >&2
  exit 2
  ;;
esac
exit $((failed > 0))
