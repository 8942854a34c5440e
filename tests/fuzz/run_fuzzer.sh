#!/bin/sh
# run_fuzzer.sh - one fuzz target for a bounded time (QUORVEX_FUZZ_SECONDS, 25 s by default) on its seeds from the
# source tree; what it finds goes into a corpus folder of the build: fuzzer seeds corpus
set -eu
fuzzer="$1"
seeds="$2"
corpus="$3"
mkdir -p "$corpus"
# Qt's own bookkeeping that the leak checker may see before Qt frees it at exit.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(dirname "$0")/../lsan.supp}"
exec "$fuzzer" -max_total_time="${QUORVEX_FUZZ_SECONDS:-25}" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  "$corpus" "$seeds"
