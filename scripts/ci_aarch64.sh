#!/usr/bin/env bash
# ci_aarch64.sh - the aarch64 build (the Jetson's CPU) and its tests under qemu-aarch64
#   bash scripts/ci_aarch64.sh         CI's part: cross-builds the SDK, the JPEG 2000 libraries and
#                                      wrapper and the NPP plug-ins with their suites, runs them under
#                                      the emulator, and the benchmark program once as a smoke test
#   bash scripts/ci_aarch64.sh --all   every suite of a tree built whole (bash scripts/test.sh --aarch64)
# The suites compare with the same golden data as on x86-64. Figures of the benchmark program under
# emulation are not speeds. Needs what `bash scripts/setup.sh --aarch64` installs.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-ci}"
command -v qemu-aarch64 >/dev/null || { echo "ci_aarch64: qemu-aarch64 missing (bash scripts/setup.sh --aarch64)"; exit 1; }

# Left out under emulation, with the reason:
skip=(
  # gtest's threadsafe death test starts the test program anew by its path: an arm64 program
  # started that way runs only where the kernel hands it to qemu (binfmt), not under qemu-user alone.
  'TraceExportsDeathTest\.CyclicFilesThroughTheExportedCalls'
  # They start the test program anew through /proc/<pid>/exe, which under qemu-user is the emulator.
  'Recording\.Mp4KilledOutrightStaysReadable'
  'Recording\.FailedWriteEndsTheRecordingWithAReadableFile'
  # Real time: a camera paced on the wall clock at 25 frames a second, streams checked for 100
  # frames at the camera's rate, a 60 s soak; emulated encoding falls far behind the frame interval.
  'Recording\.Mp4StampsFollowCaptureTimesAcrossDroppedFrames'
  'RtspStream\.FFmpegReadsH264AndH265OverUdpAndTcpAtTheFedPicture'
  'quorvex_cli_rtsp'
  'quorvex_cli_soak_60s'
)
# Whole frames through the stand-in hardware encoder, whose software encoder under emulation takes
# longer for a large frame than the device's 2 s: run apart, with the device waiting up to 60 s.
slow_encoder=(
  'EncoderFacade\.AnnexBStreamsCarryProfileLevelSizeAndParameterSetsBeforeEveryIdr'
  'EncoderFacade\.DecodedFramesMatchTheFedPlanes'
  'Mp4Writer\.FilesPassFfprobeAndDecodeToTheFedFrames'
)
alternatives() {
  local IFS='|'
  echo "^($*)\$"
}
jobs="$(nproc)"
run_ctest() { ctest --preset aarch64 -j "$jobs" --timeout 1200 "$@"; }

if [ "$mode" = --all ]; then
  run_ctest -E "$(alternatives "${skip[@]}" "${slow_encoder[@]}")"
  QUORVEX_JETSON_DQBUF_MS=60000 run_ctest -R "$(alternatives "${slow_encoder[@]}")"
  exit 0
fi

# CI: the SDK, codec and plug-in suites, the programs their peer checks run, and the bench.
suites=(
  sdk_conversion_tests sdk_core_tests sdk_data_transfer_tests sdk_debayer_tests sdk_denoise_tests
  sdk_geometry_tests sdk_histogram_tests sdk_image_filters_tests sdk_jpeg_tests sdk_resize_tests
  sdk_setup_tests device_layer_tests
  j2k_reader_tests j2k_decoder_tests j2k_encoder_stage_tests j2k_encoder_tests j2k_batch_tests
  j2k_queue_tests j2k_wrapper_tests
  npp_standin_tests npp_plugin_tests npp_binding_tests
)
peers=(
  debayer_quality simple_pipeline_reference resize_pillow 'JpegPhotoQuality\.AgainstCjpeg'
  'j2k_.*_dependencies' 'npp_dependencies_.*'
)
cmake --preset aarch64 >/dev/null
cmake --build --preset aarch64 -j "${QUORVEX_BUILD_JOBS:-$jobs}" --target "${suites[@]}" \
  debayer_run simple_pipeline_run resize_run jpeg_photo_encode \
  brenholt_decoder_j2k brenholt_encoder_j2k brenholt_j2kFfmpegWrapper \
  brenholt_nppFilter brenholt_nppRotate brenholt_nppResize quorvex_bench
run_ctest -L "$(alternatives "${suites[@]}")" -E "$(alternatives "${skip[@]}")"
run_ctest -R "$(alternatives "${peers[@]}")"
qemu-aarch64 build-aarch64/bin/quorvex_bench --benchmark_filter='^BM_Memcpy_Frame16/' --benchmark_min_time=0.01
