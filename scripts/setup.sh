#!/usr/bin/env bash
# setup.sh - installs the Debian packages the build, the tests and the server need (only missing ones)
#   bash scripts/setup.sh            the build machine's own build
#   bash scripts/setup.sh --aarch64  and the aarch64 cross build with its arm64 libraries
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang clang-format libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qtbase5-dev libqt5websockets5-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
  libboost-context-dev
  liblcms2-dev libtiff-dev libv4l-dev zlib1g-dev libjpeg-dev
  libjpeg-turbo-progs libopenjp2-tools libopenjp2-7-dev netpbm
  python3 python3-websockets python3-pil python3-skimage
  python3-numpy python3-scipy
  libopencv-imgproc-dev libhwy-dev
  pocl-opencl-icd
  python3-opencv locales
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
)

# --aarch64: also the cross build for the Jetson's CPU (preset aarch64): Debian's cross compiler,
# qemu-user to run its programs, and the arm64 development packages beside the build machine's own
# (multiarch).
if [ "${1:-}" = "--aarch64" ]; then
  packages+=(
    g++-aarch64-linux-gnu qemu-user
    libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
    qtbase5-dev:arm64 libqt5websockets5-dev:arm64
    libavcodec-dev:arm64 libavformat-dev:arm64 libavutil-dev:arm64 libswscale-dev:arm64
    libboost-context-dev:arm64
    liblcms2-dev:arm64 libtiff-dev:arm64 libv4l-dev:arm64 zlib1g-dev:arm64 libjpeg-dev:arm64
    libopenjp2-7-dev:arm64 libopencv-imgproc-dev:arm64 libhwy-dev:arm64
  )
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "setup: adding the arm64 architecture"
    if [ "$(id -u)" != 0 ]; then sudo dpkg --add-architecture arm64; else dpkg --add-architecture arm64; fi
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
