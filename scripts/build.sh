#!/usr/bin/env bash
# build.sh - configures and builds one preset (release by default, debug-asan on request)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
cmake --preset "$preset" >/dev/null
jobs="${QUORVEX_BUILD_JOBS:-$(nproc)}"
cmake --build --preset "$preset" -j "$jobs"
