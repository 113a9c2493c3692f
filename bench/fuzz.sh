#!/usr/bin/env bash
# Fuzzes every reader of bytes from outside the process with libFuzzer, under
# AddressSanitizer and UndefinedBehaviorSanitizer, built with clang into
# build/fuzz (never part of the normal build or of CI).
#
#   bench/fuzz.sh                      every target, 10,000,000 executions each
#   bench/fuzz.sh 100000 frames png    fewer executions, some targets only
#
# Targets: frames (host frames and the request records in them), params (the
# strict request records), tool_output (the device tool's output parsers),
# package (a ".hap" from disk), screenshot (the PNG check), session_file
# (BRINDLE_DEV_SESSION_FILE). Each starts from its seeds in bench/fuzz/seeds
# and grows its corpus in build/fuzz/corpus; FUZZ_JOBS processes (default 1)
# share a target's corpus and split its executions. At most FUZZ_PARALLEL targets run
# at once (default 4), one process each; FUZZ_SECONDS bounds the whole run (a
# target started later gets what is left), FUZZ_ARGS adds libFuzzer options. Prints the executions per target;
# exits 1 when a target found something (inputs in build/fuzz/findings).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-10000000}
shift || true
all=(frames params tool_output package screenshot session_file)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
parallel=${FUZZ_PARALLEL:-4}
jobs=${FUZZ_JOBS:-1}

scripts/deps.sh
out=$root/build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S bench/fuzz -B "$out" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" --parallel "$parallel" >/dev/null

mkdir -p "$out/logs" "$out/findings"
SECONDS=0
fuzz_one() {
    local target=$1
    mkdir -p "$out/corpus/$target"
    # Leaks are looked for too (detect_leaks is on by default under ASan).
    local limit=()
    [ -z "${FUZZ_SECONDS:-}" ] ||
        limit=(-max_total_time=$((FUZZ_SECONDS - SECONDS > 1 ? FUZZ_SECONDS - SECONDS : 1)))
    # FUZZ_JOBS processes share the target's corpus and split its executions.
    local job failed=0
    local -a workers=()
    rm -f "$out/logs/$target".*.log
    for ((job = 0; job < jobs; job++)); do
        "$out/fuzz_$target" -runs=$(((runs + jobs - 1) / jobs)) "${limit[@]}" -timeout=20 \
            -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/findings/$target-" \
            ${FUZZ_ARGS:-} "$out/corpus/$target" "$root/bench/fuzz/seeds/$target" \
            >"$out/logs/$target.$job.log" 2>&1 &
        workers+=($!)
    done
    for job in "${workers[@]}"; do wait "$job" || failed=1; done
    return $failed
}

status=0
declare -A pids
for target in "${targets[@]}"; do
    [ -x "$out/fuzz_$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    echo "fuzzing $target ($runs executions)"
    fuzz_one "$target" &
    pids[$target]=$!
done

printf '%-14s %14s %10s  %s\n' target executions seconds outcome
for target in "${targets[@]}"; do
    if wait "${pids[$target]}"; then
        outcome=clean
    else
        outcome="FINDING (see build/fuzz/logs/$target.*.log)"
        status=1
    fi
    # Executions summed over the target's processes; seconds of the longest.
    executed=$(cat "$out/logs/$target".*.log |
        awk '/^stat::number_of_executed_units:/ { n += $2; seen = 1 } END { if (seen) print n }')
    seconds=$(cat "$out/logs/$target".*.log |
        sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' | sort -n | tail -1)
    if [ "$outcome" = clean ] && [ "${executed:-0}" -lt "$runs" ]; then
        outcome="clean, stopped by FUZZ_SECONDS before $runs"
    fi
    printf '%-14s %14s %10s  %s\n' "$target" "${executed:-?}" "${seconds:-?}" "$outcome"
done
exit $status
