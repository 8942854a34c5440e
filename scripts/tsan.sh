#!/usr/bin/env bash
# tsan.sh - the ThreadSanitizer round: builds the tsan preset and runs the threaded suites (processing,
# recording, RTSP, camera, control server, encoder, the JPEG 2000 queue, batch and wrapper) under the race
# detector, with the detector's own test of what it sees of Qt's hand-overs (tests/tsan_qt); fails when a test
# fails or a report has a frame of this tree
#
# usage: bash scripts/tsan.sh            (QUORVEX_BUILD_JOBS, QUORVEX_TEST_JOBS: parallel jobs, 4 each by default)
#
# Every process (the tests and the programs they start) writes its reports to a file of its own in
# build-tsan/tsan-reports and keeps its exit status (exitcode=0), so a report in a program a test starts
# does not pass for that test's failure: the reports are sorted afterwards (scripts/tsan_reports.py).
# Qt and FFmpeg are not instrumented: what they touch inside is not checked (ignore_noninstrumented_modules),
# their locks and hand-overs are made visible to the detector by tests/common/tsan_qmutex.cpp and
# tsan_qt_events.cpp, and scripts/tsan.supp names the reports of theirs that remain, each with its reason.
#
# The cases that run kernels in CUDA's execution model (their names hold "GpuForms") run too: the device layer
# announces each block's fibres to the detector, synchronised at barriers, warp collectives and the block's
# start and end, so a race between a block's threads is reported like one between threads.
# Run for their reports only (their own results are shown, not counted): the case that measures a real-time
# rate (the race detector slows the program several times over, so a 200 frames per second camera falls
# short of its rate), and the end-to-end tests, whose quorvex_cli is the whole program under the detector.
#
# With a deadline (QUORVEX_DEADLINE, as CI sets it: scripts/time_limit.sh) the suites are stopped a minute before it,
# a test's time-out is no longer than the time the run has, the reports found by then are still sorted, and the
# command ends with status 124 when nothing failed before the stop; a test that failed before it (ctest's result
# lines, scripts/time_limit.sh) or a report of ours fails it with status 1, as in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/time_limit.sh
source scripts/time_limit.sh
root=$PWD
build="build-tsan"
cmake --preset tsan >/dev/null
status=0
until_deadline cmake --build --preset tsan -j "${QUORVEX_BUILD_JOBS:-4}" || status=$?
if [ "$status" -eq 124 ]; then
  echo "tsan.sh: the build was stopped at the time limit; no test ran"
  exit 124
fi
[ "$status" -eq 0 ] || exit "$status"

out=$root/$build/tsan-reports
rm -rf "$out"
mkdir -p "$out"
export TSAN_OPTIONS="log_path=$out/report:exitcode=0:ignore_noninstrumented_modules=1:allocator_may_return_null=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"
jobs="${QUORVEX_TEST_JOBS:-4}"
labels='^(tsan_qt_tests|processing_tests|recording_tests|rtsp_tests|camera_tests|app_tests|encoder_tests|j2k_queue_tests|j2k_batch_tests|j2k_wrapper_tests)$'
rate_bound='Recording\.FilesCarryTheCameraRateRoundedToWholeFrames'
programs='^(quorvex_cli_end_to_end|quorvex_cli_crowds|quorvex_cli_rtsp)$'
exclude="$rate_bound"
stopped=""
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
echo "== the threaded suites"
run=0
until_deadline ctest --test-dir "$build" -j "$jobs" -L "$labels" -E "$exclude" --timeout "$(test_time_limit 1800)" \
  --output-on-failure 2>&1 | tee "$log" || run=$?
case "$run" in
  0) ;;
  124)
    # Stopped at the time limit: the tests still running are not counted, those it finished are.
    stopped=yes
    read -r _ _ failed < <(ctest_counts "$log")
    [ "$failed" -eq 0 ] || status=1
    ;;
  *) status=1 ;;
esac
if [ -z "$stopped" ]; then
  # Their result lines are marked, so that no reader of this log counts them.
  echo "== for their reports only: rate-bound cases and the program end to end"
  run=0
  until_deadline ctest --test-dir "$build" -j "$jobs" -R "$programs|$rate_bound" --timeout "$(test_time_limit 1800)" 2>&1 |
    sed -u 's/^/(not counted) /' || run=$?
  [ "$run" -ne 124 ] || stopped=yes
fi
echo "== reports"
python3 "$root/scripts/tsan_reports.py" "$out" "$build" || status=1
if [ -n "$stopped" ]; then
  echo "tsan.sh: stopped at the time limit ($(date -d "@$QUORVEX_DEADLINE" '+%F %T'), less a minute); the reports above" \
    "are those of the tests that ran until then"
  [ "$status" -ne 0 ] || status=124
fi
exit $status
