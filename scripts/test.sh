#!/usr/bin/env bash
# test.sh - the test command: installs what is missing, builds and runs every test suite
#   bash scripts/test.sh           release build
#   bash scripts/test.sh --asan    debug build with AddressSanitizer and UBSan
#   bash scripts/test.sh --aarch64 cross build for aarch64 (the Jetson's CPU), suites under qemu-aarch64
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--aarch64" ]; then
  bash scripts/setup.sh --aarch64
  bash scripts/build.sh aarch64
  exec bash scripts/ci_aarch64.sh --all
fi
preset=release
[ "${1:-}" = "--asan" ] && preset=debug-asan
bash scripts/setup.sh
bash scripts/build.sh "$preset"
# A request the allocator cannot serve returns null (as in a release build), which the code
# under test handles, instead of ending the process.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}"
ctest --preset "$preset" -j "$(nproc)" --timeout 600
# Again in the device layer's checking mode (device memory the host cannot touch, streams that run
# at their synchronisation points), without the device layer's own tests (they check the normal
# mode's timing and turn the checking mode on where they test it).
if [ "$preset" = release ]; then
  QUORVEX_CUDA_CHECK=1 ctest --preset "$preset" -j "$(nproc)" --timeout 600 \
    -LE '^device_layer_tests$'
  # Again with every launcher taking its kernel's GPU form in CUDA's execution model, as a device
  # would run it: the SDK's and the plug-ins' suites hold for those forms as for the CPU passes, and
  # every launch is one a device accepts (block shape, grid, shared memory).
  QUORVEX_GPU_FORMS=1 ctest --preset "$preset" -j "$(nproc)" --timeout 600 \
    -L '^(sdk_[a-z_]+|npp_[a-z]+|processing|j2k_encoder(_stage)?)_tests$'
fi
