#!/usr/bin/python3
"""settings_cli_test.py - quorvex_cli started on settings files as users hand them over: one that is
not JSON is reported and kept byte for byte, a "local_port" that is no number or does not fit 16
bits is named on the log, and a start that fails leaves a good file as it was. The runs have no device, so the program ends before it listens on any port. Every run has its own HOME, XDG folders and working folder.

usage: settings_cli_test.py PATH/TO/quorvex_cli
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
from cli_client import env_for  # noqa: E402

CLI = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


def run(folder, content):
    """quorvex_cli on q.json holding `content` (bytes); its log and the file afterwards. Without a device it ends
    with status 255, its normal end (a sanitizer's report at the end would give another status)."""
    path = os.path.join(folder, "q.json")
    with open(path, "wb") as f:
        f.write(content)
    proc = subprocess.run([CLI, "-c", "q.json"], cwd=folder, env=env_for(folder, QUORVEX_CUDA_DEVICES="0"),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    log = proc.stdout.decode("utf-8", "replace")
    check(proc.returncode == 255, f"a start without a device ends with status 255, not {proc.returncode}:\n"
          + "\n".join(log.splitlines()[-40:]))
    with open(path, "rb") as f:
        return log, f.read()


# Files that hold no JSON object: reported by name, left exactly as they were.
for name, content in [("cut short", b'{\n    "local_port": 4321,\n    "Record/OutPath": "/data/rec'),
                      ("not UTF-8", b'{"local_port": 4321, "Record/OutPath": "/data/\xff\xfe"}'),
                      ("top level array", b'[{"local_port": 4321}]')]:
    with tempfile.TemporaryDirectory() as folder:
        log, after = run(folder, content)
        check("q.json" in log and "not a JSON object" in log, "%s: no warning names the file:\n%s" % (name, log))
        check(after == content, "%s: the settings file was rewritten: %r" % (name, after))

# Ports that are no numbers: reported, and the default takes their place as for values below 1.
for value in ["fast", [4321], 1e300]:
    with tempfile.TemporaryDirectory() as folder:
        log, after = run(folder, json.dumps({"local_port": value, "cameraID": "SIM00000"}).encode())
        check("local_port" in log and "is not a whole number; 1233 is used" in log, "%r: no warning:\n%s" % (value, log))
        stored = json.loads(after)
        check(stored.get("local_port") == 1233, "%r: local_port afterwards %r" % (value, stored.get("local_port")))
        check(stored.get("cameraID") == "SIM00000", "%r: other keys lost: %r" % (value, stored))

# Ports above 16 bits are kept in the file; the log names the port the server takes instead.
for value, low in [(70000, 4464), (65536 + 4321, 4321)]:
    with tempfile.TemporaryDirectory() as folder:
        log, after = run(folder, json.dumps({"local_port": value}).encode())
        check("local_port %d is above 65535; the server listens on its low 16 bits, %d" % (value, low) in log,
              "%r: no warning:\n%s" % (value, log))
        check(json.loads(after).get("local_port") == value, "%r: local_port afterwards %r" % (value, after))

# A good file stays as it is, without a word, when the server cannot start: the settings it
# never read are not written over the user's.
with tempfile.TemporaryDirectory() as folder:
    good = json.dumps({"local_port": 4321, "Record/OutPath": "/data/rec", "Record/FilePrefix": "Cam_",
                       "Record/Bitrate": "50 Mbit/s", "Record/JpegQty": 75, "Rtsp/Server": "rtsp://0.0.0.0:9999",
                       "Common/Gamma": 2, "calibration/mapX": "/cal/x.raw", "calibration/mapY": "/cal/y.raw"},
                      indent=4).encode()
    log, after = run(folder, good)
    check("local_port" not in log, "4321 warned:\n%s" % log)
    check(after == good, "a start without a device rewrote the settings:\n%s" % after.decode("utf-8", "replace"))

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("all settings file cases passed")
