#!/usr/bin/env bash
# soak.sh SECONDS - quorvex_cli on the simulated camera (the example settings) records MJPEG and MP4 in turn while
# three RTSP clients (UDP, TCP) join and leave in a loop; then checks that every recorded file reads cleanly in
# ffmpeg, that each recording holds the frames the processing thread handed over, that the server's memory
# stayed flat and that no file, socket or thread was left open. QUORVEX_SIM_SIZE sets the frame size
# (default 640x480); the build is taken from build/bin. A sanitizer build's server (when soak.py is given one) gets a
# bounded quarantine and is held to the peak of one recording cycle, as its allocator keeps the pages it used.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
exec /usr/bin/python3 scripts/soak.py "$PWD/build/bin/quorvex_cli" "$seconds"
