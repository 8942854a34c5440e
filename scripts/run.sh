#!/usr/bin/env bash
# run.sh - the main job: installs what is missing, builds, and runs the benchmark program
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
exec build/bin/quorvex_bench "$@"
