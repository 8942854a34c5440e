#!/usr/bin/env bash
# bench.sh - installs what is missing, builds, and runs the benchmark program (megapixels per second
# of every hot stage beside its peer); arguments go to the program (e.g. --benchmark_filter=Jpeg)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
exec build/bin/quorvex_bench "$@"
