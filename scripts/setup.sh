#!/usr/bin/env bash
# setup.sh - installs the Debian packages the build, the tests and the server need (only missing ones)
#   bash scripts/setup.sh            the build machine's own build
#   bash scripts/setup.sh --aarch64  and the aarch64 cross build with its arm64 libraries
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang clang-format libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qtbase5-dev qtbase5-private-dev libqt5websockets5-dev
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

# A fresh machine updates itself at boot (apt-daily, unattended-upgrades) and holds the package
# manager's locks meanwhile: wait until no process holds them, up to QUORVEX_APT_WAIT seconds
# (default 1800), saying what is waited for, instead of failing at once. With a deadline
# (QUORVEX_DEADLINE: CI's budget, the test command's 90 minutes) the wait ends at it too, with
# status 124: what was to run after the set-up has no time left then.
# shellcheck source=scripts/time_limit.sh
source "$(dirname "$0")/time_limit.sh"
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# The processes holding one of the locks (their id and name), one a line; nothing when all are free.
package_manager_holders() {
  local f ino
  for f in "${apt_locks[@]}"; do
    [ -e "$f" ] || continue
    ino="$(stat -c %i "$f" 2>/dev/null)" || continue
    # /proc/locks: "1: POSIX ADVISORY WRITE PID MAJ:MIN:INODE START END"; dpkg and apt take POSIX locks.
    awk -v ino="$ino" '{ n = split($6, d, ":"); if (n == 3 && d[3] == ino && $5 > 0) print $5 }' /proc/locks
  done | sort -u | while read -r pid; do
    echo "$(cat "/proc/$pid/comm" 2>/dev/null || echo '?') (process $pid)"
  done
  # An unattended upgrade between two of its steps holds no lock but takes one again soon.
  local p
  for p in /proc/[0-9]*; do
    case "$(cat "$p/comm" 2>/dev/null)" in
      unattended-upgr*) echo "unattended-upgrade (process ${p#/proc/})" ;;
    esac
  done
}

wait_for_package_manager() {
  local limit="${QUORVEX_APT_WAIT:-1800}" waited=0 holders
  while holders="$(package_manager_holders)" && [ -n "$holders" ]; do
    if [ "$waited" -ge "$limit" ]; then
      echo "setup: the package manager is still busy after ${limit} s (held by $(paste -sd, <<<"$holders" | sed 's/,/, /g'));" \
        "try again once it is done, or set QUORVEX_APT_WAIT to wait longer" >&2
      exit 1
    fi
    if [ "$(time_left)" -le 0 ]; then
      echo "setup: the package manager is still busy at the time limit, after ${waited} s (held by" \
        "$(paste -sd, <<<"$holders" | sed 's/,/, /g')); nothing is installed" >&2
      exit 124
    fi
    if [ $((waited % 30)) -eq 0 ]; then
      echo "setup: waiting for the package manager, in use by $(paste -sd, <<<"$holders" | sed 's/,/, /g') (${waited} s of at most" \
        "${limit} s${QUORVEX_DEADLINE:+ or to the time limit})"
    fi
    sleep 5
    waited=$((waited + 5))
  done
}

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
    wait_for_package_manager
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
  # Each step waits for the package manager first; apt itself also waits up to a minute for a lock
  # taken between our look and its start.
  lock_wait=(-o DPkg::Lock::Timeout=60)
  wait_for_package_manager
  $SUDO apt-get "${lock_wait[@]}" update -qq
  wait_for_package_manager
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
