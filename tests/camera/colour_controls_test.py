#!/usr/bin/python3
"""colour_controls_test.py - white balance by temperature and tint, and colour saturation, as a client sees
them on the default simulated colour camera: quorvex_cli with the HSV stage, "set_parameter" over a python
websockets client, snapshots ("get_image") decoded by djpeg.

usage: colour_controls_test.py PATH/TO/quorvex_cli
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
import cli_client  # noqa: E402
from cli_client import command, connect, env_for, free_port  # noqa: E402

CLI = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


def measure(jpeg):
    """Channel sums of the decoded snapshot and its mean chroma (largest minus smallest channel)."""
    ppm = subprocess.run(["djpeg", "-ppm"], input=jpeg, capture_output=True, check=True).stdout
    magic, size, maxval, data = ppm.split(b"\n", 3)
    w, h = map(int, size.split())
    assert magic == b"P6" and maxval == b"255" and len(data) == w * h * 3
    r, g, b = sum(data[0::3]), sum(data[1::3]), sum(data[2::3])
    chroma = sum(max(data[i:i + 3]) - min(data[i:i + 3]) for i in range(0, len(data), 3 * 7)) / (len(data) / 21)
    # The first snapshots after start can be black (no frame processed yet): no ratios then, and the
    # callers wait for a picture with chroma.
    if b == 0 or r + g + b == 0:
        return {"rb": 0.0, "green": 0.0, "chroma": 0.0}
    return {"rb": r / b, "green": g / (r + g + b), "chroma": chroma}


async def snapshot(ws):
    return measure(await cli_client.snapshot(ws))


async def until(ws, accept, timeout=60.0):
    """Snapshots until one is accepted (frames processed after a change) or the timeout; the last one."""
    end = time.time() + timeout
    while True:
        m = await snapshot(ws)
        if accept(m) or time.time() > end:
            return m
        await asyncio.sleep(0.1)


async def run(port):
    ws = await connect(port)
    neutral = await until(ws, lambda m: m["chroma"] > 0)

    # Temperature: white balanced for tungsten light the picture turns blue, for a cloudy sky red.
    await command(ws, {"cmd": "set_parameter", "temp": 2500})
    warm = await until(ws, lambda m: m["rb"] < 0.8 * neutral["rb"])
    check(warm["rb"] < 0.8 * neutral["rb"], f"temp 2500 lowers red over blue: {neutral} -> {warm}")
    await command(ws, {"cmd": "set_parameter", "temp": 12000})
    cold = await until(ws, lambda m: m["rb"] > 1.05 * neutral["rb"])
    check(cold["rb"] > 1.05 * neutral["rb"] and cold["rb"] > 1.5 * warm["rb"],
          f"temp 12000 raises red over blue: {warm} -> {cold}")

    # Tint moves the picture along green-magenta: a positive tint makes it greener.
    await command(ws, {"cmd": "set_parameter", "temp": 6504, "tint": -100})
    minus = await until(ws, lambda m: abs(m["rb"] - neutral["rb"]) < 0.1 * neutral["rb"] and
                        abs(m["green"] - neutral["green"]) > 0.01)
    await command(ws, {"cmd": "set_parameter", "tint": 100})
    plus = await until(ws, lambda m: m["green"] - minus["green"] > 0.03)
    check(plus["green"] - minus["green"] > 0.03, f"tint 100 is greener than tint -100: {minus} / {plus}")

    # Saturation: -100 leaves grey, 100 doubles the colour.
    await command(ws, {"cmd": "set_parameter", "tint": 0, "saturation": -100})
    grey = await until(ws, lambda m: m["chroma"] < 1.0)
    check(grey["chroma"] < 1.0, f"saturation -100 gives grey: {grey}")
    await command(ws, {"cmd": "set_parameter", "saturation": 0})
    plain = await until(ws, lambda m: m["chroma"] > 0.5 * neutral["chroma"])
    await command(ws, {"cmd": "set_parameter", "saturation": 100})
    vivid = await until(ws, lambda m: m["chroma"] > 1.5 * plain["chroma"])
    check(vivid["chroma"] > 1.5 * plain["chroma"], f"saturation 100 raises the colour: {plain} -> {vivid}")
    await ws.close()


def main():
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        # Flag 0x10 builds the HSV stage that applies the saturation.
        with open(os.path.join(d, "q.json"), "w") as f:
            json.dump({"local_port": port, "ProcFlags": 16}, f)
        proc, port = cli_client.start_server(CLI, d, os.path.join(d, "server.log"), env_for(d))
        try:
            asyncio.run(run(port))
        finally:
            problem = cli_client.stop_server(proc)
            check(not problem, problem)
            text = open(os.path.join(d, "server.log"), errors="replace").read()
            # What the server said, while its folder still exists, when something went wrong.
            if failures or sys.exc_info()[0] is not None:
                print("---- tail of the server log ----\n" + "\n".join(text.splitlines()[-40:]))
        check("DCP profile not found" not in text and "Loading default temperature" in text,
              "the default camera has a colour profile and a default temperature")
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
