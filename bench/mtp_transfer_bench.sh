#!/usr/bin/env bash
# On demand, not in CI: throughput of tamsel-connector against QEMU's emulated MTP
# device, beside libmtp's example tools mtp-getfile and mtp-sendfile (Debian's
# mtp-tools) in the same guest run. Builds the default preset, makes a guest
# image with the tools added (the tests' image stays as it is) and runs
# mtp_transfer_bench:
#
#   bench/mtp_transfer_bench.sh [MIB] [ROUNDS]   (one file of 256 MiB, 3 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
if ! command -v mtp-sendfile >/dev/null || ! command -v mtp-getfile >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends mtp-tools
fi

scripts/build.sh default --target tamsel-connector mtp-guest-agent mtp_guest mtp_transfer_bench

build=build/default
guest=$build/mtp_bench_guest
mkdir -p "$guest"
# The kernel the tests' guest unpacked is reused.
if [ -d "$build/mtp_guest/kernel" ] && [ ! -d "$guest/kernel" ]; then
  cp -r "$build/mtp_guest/kernel" "$guest/"
fi
tests/mtp_guest/make_guest.sh "$guest" tests/mtp_guest/init.sh \
  "$build/tamsel-connector" "$build/tests/mtp-guest-agent" /lib/systemd/systemd-udevd \
  mtp-sendfile mtp-getfile
cp "$build/mtp_guest/qemu-utf8.so" "$guest/"

"$build/bench/mtp_transfer_bench" "$guest" "$@"
