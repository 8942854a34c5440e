#!/usr/bin/env bash
# fuzz.sh - builds the fuzz targets of tests/fuzz (clang; every library they use built with libFuzzer's coverage
# instrumentation, ASan and UBSan) and runs each one (tests/fuzz/run_fuzzer.sh): every seed and every regression
# input (tests/fuzz/seeds/<target>, tests/fuzz/regressions/<target>) once, then fuzzing for a bounded time with a
# fixed seed that the log prints, so CI fails only on what a rerun finds again:
#   bash scripts/fuzz.sh                                          25 s per target, seed 1
#   QUORVEX_FUZZ_SECONDS=600 bash scripts/fuzz.sh                 longer
#   QUORVEX_FUZZ_SEED=random QUORVEX_FUZZ_SECONDS=3600 bash scripts/fuzz.sh
#                                                                 a new seed each run, growing build-fuzz/corpus
#   QUORVEX_FUZZ_SEED=<seed printed by a run> bash scripts/fuzz.sh   replays that run
# Extra arguments go to ctest (-R Fuzz.j2k_encode_fuzzer: one target). Findings are written to
# build-fuzz/tests/fuzz/artifacts/<target>/.
# With a deadline (QUORVEX_DEADLINE, as CI sets it: scripts/time_limit.sh) a target's time-out is no longer than the
# time the run has.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/time_limit.sh
source scripts/time_limit.sh
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
jobs="${QUORVEX_BUILD_JOBS:-$(nproc)}"
cmake --build --preset fuzz -j "$jobs"
seconds="${QUORVEX_FUZZ_SECONDS:-25}"
echo "fuzz.sh: each target over its seeds and regression inputs, then ${seconds} s with seed ${QUORVEX_FUZZ_SEED:-1}" \
  "(a target's own seed is in its output when QUORVEX_FUZZ_SEED=random)"
ctest --preset fuzz -j "$(nproc)" --timeout "$(test_time_limit $((seconds + 600)))" "$@"
