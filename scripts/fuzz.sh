#!/usr/bin/env bash
# fuzz.sh - builds the fuzz targets of tests/fuzz (clang; every library they use built with libFuzzer's coverage
# instrumentation, ASan and UBSan) and runs each one for a bounded time on its seeds:
#   bash scripts/fuzz.sh                          25 s per target
#   QUORVEX_FUZZ_SECONDS=300 bash scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
jobs="${QUORVEX_BUILD_JOBS:-$(nproc)}"
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$(nproc)" --timeout 900
