#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Runs non-interactively; needs root (CI runs as root) or sudo.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libicu-dev libmtp-dev libusb-1.0-0-dev
  libssl-dev libzip-dev libspng-dev
  qemu-system-x86 busybox-static cpio udev
  python3 zip unzip imagemagick
  clang libclang-rt-14-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
  libnghttp2-dev libasio-dev libturbojpeg0-dev libjpeg-turbo-progs
  libsdl2-dev libsdl2-ttf-dev fonts-noto-cjk
  python3-grpcio python3-h2 curl jq
  xvfb xdotool xclip x11-utils iproute2 util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
