#!/usr/bin/env bash
# Fuzzes the agent stream decoder with libFuzzer under ASan and UBSan (clang),
# outside CI. Usage: bench/decoder_fuzz.sh [RUNS] [JOBS] (default 10,000,000
# runs in all, over 6 forked workers).
# The seeds are the streams of the decoder's test tables (every case of them,
# and the files of real encoders), written by screen_protocol_tests itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10000000}
jobs=${2:-6}
work=${FUZZ_WORK:-$root/build/fuzz}
# The corpus folder of its own: bench/fuzz.sh keeps its targets' beside it.
mkdir -p "$work/corpus/decoder"

# clang 14 cannot compile libstdc++ 12's std::expected for our fault type: the
# fuzz build's small stand-in (fuzz/compat/expected) is found first.
flags=(-std=c++2b -O2 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -isystem "$root/bench/fuzz/compat" -I"$root/src")
clang++ "${flags[@]}" -DFUZZ_FAULT_MAKE "$root/bench/fuzz/decoder_fuzz.cpp" \
    "$root/src/hdc/screen/protocol.cpp" "$root/src/base/jsonio.cpp" -o "$work/decoder_fuzz"

"$root/scripts/build.sh" default --target screen_protocol_tests >/dev/null
rm -rf "$work/seeds"
mkdir -p "$work/seeds"
TAMSEL_DECODER_SEEDS="$work/seeds" "$root/build/default/tests/screen_protocol_tests" \
    --gtest_filter='Cases/Decode.*:Cases/Length.*:Decode.ChunkSplitInvariance:JpegLength.*' \
    --gtest_brief=1 >/dev/null
echo "seeds: $(ls "$work/seeds" | wc -l) files from the decoder's test tables"
# Long enough for the largest seed (the 64 KiB limits of the tables).
max_len=$(find "$work/seeds" -type f -printf '%s\n' | sort -n | tail -1)

cd "$work"
./decoder_fuzz -fork="$jobs" -runs="$runs" -max_len="$max_len" -print_final_stats=1 corpus/decoder seeds
