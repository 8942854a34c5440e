#!/usr/bin/env bash
# setup.sh - installs the Debian packages the build, the tests and the server need (only missing ones)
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
