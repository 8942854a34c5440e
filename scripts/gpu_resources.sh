#!/usr/bin/env bash
# gpu_resources.sh - builds the GPU library (and the program's own kernels, the JPEG 2000 decoder and encoder libraries with their kernels and the wrapper, and through the start check the NPP plug-ins
# and, where the toolkit has no NPP, the NPP stand-in built for the device) with the CUDA toolkit and holds every kernel to what a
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
# Built from clean every time (ccache replays what it kept, with ptxas's report), so the report
# covers every kernel.
status=0
cmake --build --preset cuda --clean-first --target brenholt_sdk_gpu quorvex_program_kernels_gpu decoder_j2k_kernels_gpu encoder_j2k_kernels_gpu brenholt_decoder_j2k_gpu brenholt_encoder_j2k_gpu brenholt_j2kFfmpegWrapper_gpu quorvex_cli_gpu gpu_start_check -j "${QUORVEX_BUILD_JOBS:-$(nproc)}" \
  >"$log" 2>&1 || status=$?
# The build's own lines, without ptxas's report (read below).
grep -v "ptxas info\|bytes stack frame\|^\[" "$log" || true
if [ "$status" != 0 ]; then
  echo "gpu_resources: the GPU build failed (exit $status); its log: $log" >&2
  exit "$status"
fi
build-cuda/bin/gpu_start_check
python3 scripts/gpu_resources.py "$log" scripts/gpu_not_converted.txt "$@"
