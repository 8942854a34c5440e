#!/usr/bin/env bash
# test.sh - the test command: installs what is missing, builds and runs every test suite
#   bash scripts/test.sh           release build, in five rounds (below)
#   bash scripts/test.sh --asan    debug build with AddressSanitizer and UBSan
#   bash scripts/test.sh --aarch64 cross build for aarch64 (the Jetson's CPU), suites under qemu-aarch64
# Every round runs even when an earlier one failed; the command ends with a summary of all rounds
# (each round's passed and failed counts and the names of its failed tests) and fails if any round did.
# QUORVEX_TEST_JOBS sets how many tests run at once (default: the number of cores, at least 4). A
# test without a bound of its own is given 30 minutes: a bound for a hang on a loaded machine, not a speed.
# The release and --asan commands end with their summary within 90 minutes of their start, or by
# QUORVEX_DEADLINE (seconds since the epoch; CI sets it): what still runs a minute before is stopped, the
# summary says which round was stopped and which did not run, and the command fails. The 30 minutes of a
# test shrink to the time its round has, though never under 10 minutes (scripts/time_limit.sh), so that
# a test that hangs fails as that test.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--aarch64" ]; then
  bash scripts/setup.sh --aarch64
  bash scripts/build.sh aarch64
  exec bash scripts/ci_aarch64.sh --all
fi
export QUORVEX_DEADLINE="${QUORVEX_DEADLINE:-$(($(date +%s) + 5400))}"
# shellcheck source=scripts/time_limit.sh
source scripts/time_limit.sh
preset=release
[ "${1:-}" = "--asan" ] && preset=debug-asan
bash scripts/setup.sh
status=0
until_deadline bash scripts/build.sh "$preset" || status=$?
if [ "$status" -eq 124 ]; then
  echo "test.sh: the build of $preset was stopped at the time limit ($(date -d "@$QUORVEX_DEADLINE" '+%F %T')," \
    "less a minute); no test ran"
  exit 124
fi
[ "$status" -eq 0 ] || exit "$status"
# A request the allocator cannot serve returns null (as in a release build), which the code
# under test handles, instead of ending the process.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}"
# At least 4 at once: a round's tests spend much of their time waiting (the server end to end, streams
# at a camera's rate, the soak, programs starting), which on a machine of 2 cores would leave a core
# idle behind each waiting test. The tests hold on a machine loaded far beyond its cores.
cores="$(nproc)"
jobs="${QUORVEX_TEST_JOBS:-$((cores < 4 ? 4 : cores))}"

build_dir=build
[ "$preset" = debug-asan ] && build_dir=build-asan
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
names=()

# round NAME [VAR=VALUE ...] [-- CTEST ARGUMENTS]: one ctest run of the preset with those variables set;
# its counts and failed tests are kept for the summary. A failing round does not stop the command; one
# stopped at the time limit keeps the counts of the tests it finished, and the rounds after it do not run.
stopped=""
round() {
  local name="$1"
  shift
  local vars=() args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  local n=${#names[@]}
  names+=("$name")
  local log="$results/$n.log" status=0
  if [ -n "$stopped" ] || [ "$(time_left)" -le 0 ]; then
    stopped=yes
    echo "0 0 not-run" >"$results/$n.count"
    return
  fi
  local limit
  limit="$(test_time_limit 1800)"
  echo "==== test round: $name (a test without a bound of its own: ${limit} s)"
  rm -f "$build_dir/Testing/Temporary/LastTestsFailed.log"
  until_deadline env ${vars[@]+"${vars[@]}"} ctest --preset "$preset" -j "$jobs" --timeout "$limit" \
    ${args[@]+"${args[@]}"} 2>&1 | tee "$log" || status=$?
  if [ "$status" -eq 124 ]; then
    # Stopped at the time limit: no closing line, and the tests that were running are not counted.
    stopped=yes
    local passed failed
    read -r _ passed failed < <(ctest_counts "$log")
    echo "$passed $failed stopped" >"$results/$n.count"
    ctest_failed "$log" >"$results/$n.failed"
    return
  fi
  # ctest's own closing line: "NN% tests passed, F tests failed out of T".
  local line total=0 failed=0
  line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)"
  if [ -n "$line" ]; then
    failed="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")"
    total="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")"
  elif [ "$status" -ne 0 ]; then
    failed=1  # ctest itself failed before it ran any test
  fi
  echo "$((total - failed)) $failed $status" >"$results/$n.count"
  if [ -f "$build_dir/Testing/Temporary/LastTestsFailed.log" ]; then
    cut -d: -f2- "$build_dir/Testing/Temporary/LastTestsFailed.log" >"$results/$n.failed"
  elif [ "$status" -ne 0 ] && [ -z "$line" ]; then
    echo "(ctest ended with status $status before it ran the tests)" >"$results/$n.failed"
  fi
}

if [ "$preset" = debug-asan ]; then
  # Every suite once, the readers of outside input first, so that a run stopped at the time limit (CI's
  # on a slow machine) has checked them: JPEG 2000 streams, JPEG files, RTSP requests, settings files,
  # the camera's PGM/PPM and TIFF files, lens profiles, then the server's JSON commands end to end.
  input_suites='^(j2k_reader|j2k_decoder|j2k_cut_stream|j2k_batch|j2k_wrapper|sdk_jpeg|rtsp|app|settings_file'
  input_suites+='|camera|virtual_camera|lens)_tests$'
  input_programs='^(quorvex_cli_end_to_end|quorvex_cli_parameters|quorvex_cli_settings_files)$'
  round "$preset: readers of outside input" -- -L "$input_suites"
  round "$preset: the server's commands" -- -R "$input_programs"
  round "$preset: the rest" -- -LE "$input_suites" -E "$input_programs"
else
  round "$preset"
fi
if [ "$preset" = release ]; then
  # Again in the device layer's checking mode (device memory the host cannot touch, streams that
  # run at their synchronisation points, every pointer a launch hands a kernel checked as a device
  # would take it), without the device layer's own tests (they check the normal mode's timing and
  # turn the checking mode on where they test it).
  round "checking mode (QUORVEX_CUDA_CHECK=1)" QUORVEX_CUDA_CHECK=1 QUORVEX_CUDA_CHECK_POINTERS=1 \
    -- -LE '^device_layer_tests$'
  # Again with every launcher taking its kernel's GPU form in CUDA's execution model, as a device
  # would run it: the SDK's and the plug-ins' suites hold for those forms as for the CPU passes,
  # and every launch is one a device accepts (block shape, grid, shared memory).
  round "GPU forms (QUORVEX_GPU_FORMS=1)" QUORVEX_GPU_FORMS=1 -- \
    -L '^(sdk_[a-z_]+|npp_[a-z]+|processing|j2k_encoder(_stage)?)_tests$'
  # The suites with GPU forms again, each block's threads running from barrier to barrier in a
  # seeded shuffle (another for every block and phase) instead of index order: a form whose bytes
  # depend on the order misses a barrier or races inside its block.
  gpu_suites='^(sdk_[a-z_]+|npp_[a-z]+|processing|device_matrix|j2k_[a-z_]+)_tests$'
  round "GPU forms, threads shuffled (QUORVEX_CUDA_ORDER=shuffle:1)" QUORVEX_GPU_FORMS=1 QUORVEX_CUDA_ORDER=shuffle:1 \
    -- -L "$gpu_suites"
  # And in the checking mode with the checks a device's sanitizer makes of kernels: guard zones
  # around shared memory and every pointer a kernel is handed (QUORVEX_CUDA_CHECK_POINTERS), which
  # must be device, managed, pinned or registered memory as on a device.
  round "GPU forms, checking mode, pointer checks" QUORVEX_GPU_FORMS=1 QUORVEX_CUDA_CHECK=1 \
    QUORVEX_CUDA_CHECK_POINTERS=1 -- -L "$gpu_suites"
fi

echo
echo "==== test summary"
all_passed=0
all_failed=0
for n in "${!names[@]}"; do
  read -r passed failed status <"$results/$n.count"
  all_passed=$((all_passed + passed))
  all_failed=$((all_failed + failed))
  case "$status" in
    not-run) printf '%-40s not run: no time left\n' "${names[$n]}" ;;
    stopped) printf '%-40s %6d passed, %d failed, then stopped at the time limit\n' "${names[$n]}" "$passed" "$failed" ;;
    *) printf '%-40s %6d passed, %d failed\n' "${names[$n]}" "$passed" "$failed" ;;
  esac
  if [ -s "$results/$n.failed" ]; then
    sed 's/^/    /' "$results/$n.failed"
  fi
done
echo "total: $all_passed passed, $all_failed failed"
if [ -n "$stopped" ]; then
  echo "test.sh: stopped at the time limit ($(date -d "@$QUORVEX_DEADLINE" '+%F %T'), less a minute for this summary);" \
    "the tests still running then are not counted"
fi
[ "$all_failed" -eq 0 ] || exit 1
[ -z "$stopped" ] || exit 124
