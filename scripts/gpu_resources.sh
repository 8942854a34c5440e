#!/usr/bin/env bash
# gpu_resources.sh - builds the GPU library with the CUDA toolkit and holds every kernel to what a
# device can run: prints each kernel's registers, stack frame, spills and static shared memory for
# sm_87 (Jetson Orin) as ptxas reports them, and fails when a kernel that has its GPU form uses more
# than 1 KiB of stack frame or spills more than 256 bytes. Kernels still launched through the
# single-thread trampolines (listed in scripts/gpu_not_converted.txt) are printed but not gated; a
# trampoline kernel missing from that list fails the gate, so the list only shrinks.
#   bash scripts/gpu_resources.sh            build (cuda preset) and check
#   bash scripts/gpu_resources.sh --list     print the trampoline kernels of the build, for the list
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ]; then
  echo "gpu_resources: no CUDA toolkit (nvcc) here, nothing to check"
  exit 0
fi
export PATH="$PATH:/usr/local/cuda/bin"
log=build-cuda/gpu_resources.log
mkdir -p build-cuda
cmake --preset cuda -DQUORVEX_CUDA_RESOURCE_REPORT=ON >/dev/null
cmake --build --preset cuda --target brenholt_sdk_gpu gpu_start_check -j "${QUORVEX_BUILD_JOBS:-$(nproc)}" \
  2>&1 | tee "$log" | grep -v "ptxas info\|bytes stack frame\|^\[" || true
if ! grep -q "Linking CXX shared library gpu/lib/libbrenholt_sdk.so\|ninja: no work to do" "$log" &&
   [ ! -f build-cuda/gpu/lib/libbrenholt_sdk.so ]; then
  echo "gpu_resources: the GPU library did not build" >&2
  exit 1
fi
build-cuda/bin/gpu_start_check
python3 scripts/gpu_resources.py "$log" scripts/gpu_not_converted.txt "$@"
