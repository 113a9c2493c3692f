#!/usr/bin/env bash
# Fuzzes the agent stream decoder with libFuzzer under ASan and UBSan (clang),
# outside CI. Usage: bench/decoder_fuzz.sh [RUNS] [JOBS] (default 10,000,000
# runs in all, over 6 forked workers).
# The seed corpus holds the decoder's table cases and images made by cjpeg.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10000000}
jobs=${2:-6}
work=${FUZZ_WORK:-$root/build/fuzz}
mkdir -p "$work/corpus"

# clang 14 cannot compile libstdc++ 12's std::expected for our fault type: the
# fuzz build's small stand-in (fuzz/compat/expected) is found first.
flags=(-std=c++2b -O2 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -isystem "$root/bench/fuzz/compat" -I"$root/src")
clang++ "${flags[@]}" -DFUZZ_FAULT_MAKE "$root/bench/fuzz/decoder_fuzz.cpp" \
    "$root/src/hdc/screen/protocol.cpp" "$root/src/base/jsonio.cpp" -o "$work/decoder_fuzz"

/usr/bin/python3 - "$work/corpus" <<'PY'
import os, struct, sys
out = sys.argv[1]
head, tail = b"_uitestkit_rpc_message_head_", b"_uitestkit_rpc_message_tail_"
def frame(p, i=1): return head + struct.pack(">II", i, len(p)) + p + tail
jpeg = b"\xff\xd8\xff\xfe\x00\x04hi\xff\xda\x00\x02\x01\xff\x00\x02\xff\xd0\x03\xff\x01\xff\xd9"
seeds = {
    "framed": frame(b'{"result":1}'),
    "framed_jpeg": frame(jpeg),
    "line": b'{"result":"Driver#1"}\r\n',
    "raw_jpeg": jpeg + b"{\"a\":1}\n",
    "crlf": b"\r\n\n",
    "marker_arriving": head[:10],
    "mixed": b"\n" + frame(b"{}") + jpeg + b'{"b":2}\n' + frame(jpeg) + jpeg,
    "segments": b"\xff\xd8\xff\xe1\x00\x04\xff\xd9\xff\x01\xff\xff\xd9",
}
for name, data in seeds.items():
    for step in (1, 7, 64):
        with open(os.path.join(out, f"{name}_{step}"), "wb") as f:
            f.write(bytes([step - 1]) + data)
PY
convert -size 24x16 -seed 3 plasma:fractal "$work/seed.ppm"
cjpeg -restart 1 "$work/seed.ppm" | { printf '\x05'; cat; } > "$work/corpus/cjpeg_restart"
cjpeg -progressive "$work/seed.ppm" | { printf '\x3f'; cat; } > "$work/corpus/cjpeg_progressive"

cd "$work"
./decoder_fuzz -fork="$jobs" -runs="$runs" -max_len=4096 -print_final_stats=1 corpus
