#!/usr/bin/env bash
# run.sh - the main job: installs what is missing, builds, and runs the camera server quorvex_cli on
# the simulated camera in run/ (settings run/quorvex.json from examples/, recordings in
# run/recordings) until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
mkdir -p run/recordings
if [ ! -f run/quorvex.json ]; then
  cp examples/quorvex.json run/quorvex.json
  /usr/bin/python3 - "$PWD/run/quorvex.json" "$PWD/run/recordings" <<'PY'
import json, sys
path, out = sys.argv[1], sys.argv[2]
with open(path) as f:
    settings = json.load(f)
settings["Record/OutPath"] = out
with open(path, "w") as f:
    json.dump(settings, f, indent=4)
PY
fi
cd run
exec ../build/bin/quorvex_cli -c quorvex.json "$@"
