#!/usr/bin/env bash
# Runs screen_start_bench in network and PID namespaces of its own (root).
# Usage: bench/screen_start_bench.sh [PRESET] (default: default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/build/${1:-default}/bench/screen_start_bench
exec unshare -n -p -f --mount-proc /bin/sh -c 'ip link set lo up && "$0"' "$bench"
