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
# shellcheck source=scripts/time_limit.sh
source scripts/time_limit.sh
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
# Time-outs near the slowest tests, so that a hang costs minutes rather than the run. Under
# emulation, with -j as below on 8 cores, nearly every test of the CI part takes less than 60 s and
# the heavy ones named here less than 200 s: 300 s for a test, 600 s for the heavy ones (run after
# the others). On a machine busy with other work the tests take longer (about 4 times as long at a
# load of 12 a core): the limits grow by the load found before each run over twice the cores, when
# above 1 (the one-minute load average). With a deadline (QUORVEX_DEADLINE, as CI sets it) a limit is
# no longer than the time left (scripts/time_limit.sh).
timeout=300
heavy_timeout=600
heavy=(
  'JpegDecoderPeer\.RestartIntervalsOnPhotos'
  'JpegDecoderPeer\.LibjpegFilesDecodeAsLibjpegDecodesThem'
  'DenoiseResults\.FormatsSizesAndParametersAgainstTheReference'
)
alternatives() {
  local IFS='|'
  echo "^($*)\$"
}
jobs="$(nproc)"
run_ctest() {
  local limit
  limit="$(awk -v base="$1" -v cores="$jobs" '{ f = $1 / (2 * cores); if (f < 1) f = 1; printf "%d", base * f }' /proc/loadavg)"
  limit="$(test_time_limit "$limit")"
  shift
  echo "ci_aarch64: time-out ${limit} s a test ($(cut -d' ' -f1 /proc/loadavg) load on ${jobs} cores)"
  ctest --preset aarch64 -j "$jobs" --timeout "$limit" "$@"
}

if [ "$mode" = --all ]; then
  # Every suite of the tree, including ones the CI part does not time: the old generous limit.
  run_ctest 1200 -E "$(alternatives "${skip[@]}" "${slow_encoder[@]}")"
  QUORVEX_JETSON_DQBUF_MS=60000 run_ctest 1200 -R "$(alternatives "${slow_encoder[@]}")"
  exit 0
fi

# CI: the SDK, codec and plug-in suites, the programs their peer checks run, and the bench.
suites=(
  sdk_conversion_tests sdk_core_tests sdk_data_transfer_tests sdk_debayer_tests sdk_denoise_tests
  sdk_geometry_tests sdk_histogram_tests sdk_image_filters_tests sdk_jpeg_tests sdk_resize_tests
  sdk_setup_tests device_layer_tests
  j2k_reader_tests j2k_decoder_tests j2k_cut_stream_tests j2k_encoder_stage_tests j2k_encoder_tests j2k_batch_tests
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
run_ctest "$timeout" -L "$(alternatives "${suites[@]}")" -E "$(alternatives "${skip[@]}" "${heavy[@]}")"
run_ctest "$heavy_timeout" -L "$(alternatives "${suites[@]}")" -R "$(alternatives "${heavy[@]}")"
run_ctest "$timeout" -R "$(alternatives "${peers[@]}")"
qemu-aarch64 build-aarch64/bin/quorvex_bench --benchmark_filter='^BM_Memcpy_Frame16/' --benchmark_min_time=0.01
