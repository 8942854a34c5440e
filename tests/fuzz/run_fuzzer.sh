#!/bin/sh
# run_fuzzer.sh - one fuzz target for a bounded time (QUORVEX_FUZZ_SECONDS, 25 s by default) on its seeds from the
# source tree (and its dictionary, seeds.dict, where there is one); what it finds goes into a corpus folder of the
# build: fuzzer seeds corpus [libFuzzer options]
set -eu
fuzzer="$1"
seeds="$2"
corpus="$3"
shift 3
mkdir -p "$corpus"
# Leaks of system libraries the targets reach (lsan.supp beside this script).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(dirname "$0")/lsan.supp}"
[ -f "$seeds.dict" ] && set -- -dict="$seeds.dict" "$@"
exec "$fuzzer" -max_total_time="${QUORVEX_FUZZ_SECONDS:-25}" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 "$@" \
  "$corpus" "$seeds"
