#!/usr/bin/env bash
# test.sh - the test command: installs what is missing, builds and runs every test suite
#   bash scripts/test.sh           release build, in five rounds (below)
#   bash scripts/test.sh --asan    debug build with AddressSanitizer and UBSan
#   bash scripts/test.sh --aarch64 cross build for aarch64 (the Jetson's CPU), suites under qemu-aarch64
# Every round runs even when an earlier one failed; the command ends with a summary of all rounds
# (each round's passed and failed counts and the names of its failed tests) and fails if any round did.
# QUORVEX_TEST_JOBS sets how many tests run at once (default: the number of cores, at least 4). A
# test without a bound of its own is given 30 minutes: a bound for a hang on a loaded machine, not a speed.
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
# its counts and failed tests are kept for the summary. A failing round does not stop the command.
round() {
  local name="$1"
  shift
  local vars=() args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  local n=${#names[@]}
  names+=("$name")
  echo "==== test round: $name"
  local log="$results/$n.log" status=0
  rm -f "$build_dir/Testing/Temporary/LastTestsFailed.log"
  env ${vars[@]+"${vars[@]}"} ctest --preset "$preset" -j "$jobs" --timeout 1800 ${args[@]+"${args[@]}"} 2>&1 \
    | tee "$log" || status=$?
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

round "$preset"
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
  printf '%-40s %6d passed, %d failed\n' "${names[$n]}" "$passed" "$failed"
  if [ -s "$results/$n.failed" ]; then
    sed 's/^/    /' "$results/$n.failed"
  fi
done
echo "total: $all_passed passed, $all_failed failed"
[ "$all_failed" -eq 0 ]
