#!/usr/bin/python3
"""params_test.py - quorvex_cli's parameter and status commands as a client uses them: "status",
"camera_info", "get_stats", "get_rec_stats", "get_parameter" and "set_parameter" over a python
websockets client on the simulated camera; snapshots read by djpeg, recordings by ffprobe. Every
run has its own HOME, XDG folders and working folder.

usage: params_test.py PATH/TO/quorvex_cli
"""
import asyncio
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
import cli_client  # noqa: E402
from cli_client import command, connect, env_for, free_port  # noqa: E402

CLI = os.path.abspath(sys.argv[1])
SERIAL = "SIM00000"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


def start_server(folder, settings, **extra):
    """quorvex_cli on `settings` (None: on q.json as the last run left it), serving; the process and its port."""
    if settings is not None:
        with open(os.path.join(folder, "q.json"), "w") as f:
            json.dump(settings, f)
    return cli_client.start_server(CLI, folder, os.path.join(folder, "server.log"), env_for(folder, **extra))


def stop_server(proc):
    """Ctrl-C; the server must end cleanly (cli_client.stop_server)."""
    problem = cli_client.stop_server(proc)
    check(not problem, problem)


async def get(ws, *names):
    return await command(ws, {"cmd": "get_parameter", "parameter": list(names)})


async def poll(ws, request, accept, timeout=90.0):
    """The reply to `request`, asked again until `accept` takes it or `timeout` seconds have passed (the
    statistics behind some replies follow the frames, on a 500 ms tick)."""
    end = time.time() + timeout
    while True:
        reply = await command(ws, request)
        if accept(reply) or time.time() > end:
            return reply
        await asyncio.sleep(0.1)


async def snapshot_size(ws, want=None, timeout=90.0):
    """The size of a snapshot as djpeg reads it. With `want`, snapshots are taken until one has that size or
    `timeout` seconds have passed: the first ones after a region change may still show the frame before it."""
    end = time.time() + timeout
    while True:
        ppm = subprocess.run(["djpeg", "-pnm"], input=await cli_client.snapshot(ws), capture_output=True).stdout
        size = ppm.split(b"\n")[1].decode()
        if want is None or size == want or time.time() > end:
            return size
        await asyncio.sleep(0.1)


def write_pgm(path, width, height, value):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (width, height))
        f.write(struct.pack(">H", value) * (width * height))


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "json", path],
                         capture_output=True, text=True)
    return json.loads(out.stdout)["streams"][0] if out.returncode == 0 else None


async def status_and_statistics(d, ws):
    reply = await command(ws, {"cmd": "status"})
    check(reply == {"cmd": "status", "camera_state": "streaming", "rtsp_state": "off", "last_error": 0,
                    "record_state": "none", "error_description": ""}, f"status while streaming: {reply}")
    info = {"cmd": "camera_info", "manufacturer": "Ximea", "model": "MC050CG-SY", "width": 640, "height": 480,
            "color": True}
    reply = await command(ws, {"cmd": "camera_info"})
    check(reply == info, f"camera_info: {reply}")

    rec = os.path.join(d, "rec")
    os.makedirs(rec)
    await command(ws, {"cmd": "set_parameter", "recordOutPath": rec})
    stats = await poll(ws, {"cmd": "get_stats"}, lambda r: r.get("statFramesTotal", 0) > 0 and
                       r.get("statCurrFps100", 0) > 0 and r.get("statCurrTroughputMbs100", 0) > 0)
    check(set(stats) == {"cmd", "statFramesTotal", "statCurrTimestamp", "statCurrFrameID", "statFramesDropped",
                         "statCurrFps100", "statCurrTroughputMbs100", "statFramesWritten", "statFramesDroppedRec",
                         "statStorageUsage", "statStageFailures"}, f"get_stats keys: {stats}")
    check(stats["statStageFailures"] == 0, f"no processing stage failed: {stats}")
    check(stats["statFramesTotal"] > 0 and stats["statCurrFps100"] > 0 and stats["statCurrTroughputMbs100"] > 0,
          f"the camera counters are reported: {stats}")
    check(stats["statFramesWritten"] == 0 and stats["statFramesDroppedRec"] == 0, "not recording: 0 written, 0 dropped")
    st = os.statvfs(rec)
    usage = 100 - (st.f_bavail * st.f_frsize * 100) // (st.f_blocks * st.f_frsize)
    check(abs(stats["statStorageUsage"] - usage) <= 1, f"storage usage {stats['statStorageUsage']} vs statvfs {usage}")
    reply = await command(ws, {"cmd": "get_rec_stats"})
    check(reply == {"cmd": "get_rec_stats", "statFramesWritten": 0, "statFramesDroppedRec": 0,
                    "statStorageUsage": stats["statStorageUsage"]}, f"get_rec_stats: {reply}")
    # "fps" is statistic 6 / 100: both read within one 500 ms tick.
    for _ in range(10):
        a = await command(ws, {"cmd": "get_stats"})
        p = await command(ws, {"cmd": "get_parameter", "parameter": "fps"})
        b = await command(ws, {"cmd": "get_stats"})
        if a["statCurrFps100"] == b["statCurrFps100"]:
            break
    check(abs(p["fps"] - a["statCurrFps100"] / 100) < 1e-6, f"fps {p} is statCurrFps100 / 100 of {a}")

    # A recording shows in the recording counters and the status.
    await command(ws, {"cmd": "start_writing", "path": rec, "prefix": "r", "video_codec": "mjpg"})
    reply = await command(ws, {"cmd": "status"})
    check(reply.get("record_state") == "record", f"status while recording: {reply}")
    reply = await poll(ws, {"cmd": "get_rec_stats"}, lambda r: r.get("statFramesWritten", 0) > 0)
    check(reply["statFramesWritten"] > 0 and reply["statFramesDroppedRec"] >= 0, f"recording counters: {reply}")
    # The region and the image format stay while recording; the files keep their size.
    reply = await command(ws, {"cmd": "set_parameter", "roi": "0 0 320 240", "imageFormat": 0, "gain": 2})
    check(reply == {"cmd": "set_parameter", "gain": 2}, f"roi and imageFormat refused while recording: {reply}")
    await asyncio.sleep(1)
    await command(ws, {"cmd": "stop_writing"})
    await asyncio.sleep(1)
    info = probe(os.path.join(rec, "r_001.avi"))
    check(info == {"width": 640, "height": 480}, f"the recording keeps the frame size: {info}")
    reply = await get(ws, "roi", "imageFormat")
    check(reply == {"cmd": "get_parameter", "roi": "0 0 640 480", "imageFormat": 6}, f"nothing changed: {reply}")
    reply = await command(ws, {"cmd": "status"})
    check(reply.get("record_state") == "none", "status after the recording")
    # A recording that cannot start: "status" names the reason.
    blocker = os.path.join(d, "a_file")
    open(blocker, "w").close()
    await command(ws, {"cmd": "start_writing", "path": os.path.join(blocker, "rec"), "video_codec": "mjpg"})
    reply = await command(ws, {"cmd": "status"})
    check(reply.get("record_state") == "none" and "a_file" in reply.get("error_description", ""),
          f"a failed recording start shows in status: {reply}")
    await command(ws, {"cmd": "start_writing", "path": rec, "prefix": "r", "video_codec": "mjpg"})
    await command(ws, {"cmd": "stop_writing"})


async def parameters(d, ws):
    # get_parameter: one name as a string, unknown and differently cased names ignored.
    # The simulated colour camera sees linear sRGB: its default white is D65, about 6504 K.
    reply = await command(ws, {"cmd": "get_parameter", "parameter": "temp"})
    check(set(reply) == {"cmd", "temp"} and abs(reply["temp"] - 6504) < 5, f"one name as a string: {reply}")
    reply = await get(ws, "FPS", "nothing", "roi")
    check(reply == {"cmd": "get_parameter", "roi": "0 0 640 480"}, f"unknown names are ignored: {reply}")
    reply = await get(ws, "availableImageFormats", "imageFormat", "enableSAM", "enableBPC")
    check(reply == {"cmd": "get_parameter", "availableImageFormats": "0,1,6", "imageFormat": 6, "enableSAM": False,
                    "enableBPC": False}, f"camera parameters: {reply}")

    # Saturation: the slider value maps to a factor 0..2 and back.
    for value, back in [(100, 100), (150, 100), (-100, -100), (0, 0), (-150, -100), (50, 50)]:
        reply = await command(ws, {"cmd": "set_parameter", "saturation": value})
        check(reply == {"cmd": "set_parameter", "saturation": value}, f"saturation {value} echoed: {reply}")
        reply = await get(ws, "saturation")
        check(abs(reply["saturation"] - back) < 1e-4, f"saturation {value} reads back {back}: {reply}")

    # Exits: an empty "ffmpeg_cmd" ends the command with an empty reply, and a "roi" or "imageFormat"
    # that is already in force, or an image format the camera does not offer, ends it with the reply
    # built so far. The members after the exit are not applied, and nothing is saved: the settings
    # file stays byte for byte.
    settings_path = os.path.join(d, "q.json")
    # Request, reply, and "maxGainDb" afterwards: 7 when it was applied (it comes after "imageFormat" and
    # "roi" in the order members are taken, and before "ffmpeg_cmd"), else the 20 it was before.
    exits = [
        ({"ffmpeg_cmd": ""}, {}, 20),
        ({"fps": 20, "maxGainDb": 7, "ffmpeg_cmd": ""}, {}, 7),
        ({"exposure": 20000, "roi": "0 0 640 480", "maxGainDb": 7}, {"cmd": "set_parameter", "exposure": 20000}, 20),
        ({"imageFormat": 6, "maxGainDb": 7, "ffmpeg_cmd": "x"}, {"cmd": "set_parameter"}, 20),
        ({"imageFormat": 99, "maxGainDb": 7}, {"cmd": "set_parameter"}, 20),
        ({"imageFormat": 5, "maxGainDb": 7, "enableAEAG": 1}, {"cmd": "set_parameter"}, 20),
        ({"saturation": 10, "imageFormat": "6", "maxGainDb": 7}, {"cmd": "set_parameter", "saturation": 10}, 20),
    ]
    for request, want, gain_db in exits:
        await command(ws, {"cmd": "set_parameter", "maxGainDb": 20})
        before = open(settings_path, "rb").read()
        reply = await command(ws, dict(cmd="set_parameter", **request))
        check(reply == want, f"set_parameter {request}: {reply}")
        check(open(settings_path, "rb").read() == before, f"set_parameter {request} leaves the settings file")
        got = await get(ws, "maxGainDb", "enableAEAG", "ffmpeg_cmd")
        check(got == {"cmd": "get_parameter", "maxGainDb": gain_db, "enableAEAG": False, "ffmpeg_cmd": ""},
              f"after {request}, only the members before the exit are applied: {got}")
    # The next change saves what the exits left unsaved (the frame rate of the second case).
    await command(ws, {"cmd": "set_parameter", "enableBPC": 0})
    cam = json.load(open(settings_path)).get(f"Camera/{SERIAL}", {})
    check(cam.get("fps") == 20, f"the next write saves it: {cam}")

    # A change is in the file when its reply comes, exposure and gain included (the streaming camera takes
    # those before its next frame, after the reply).
    for exposure, gain in [(25000, 3), (20000, 2)]:
        reply = await command(ws, {"cmd": "set_parameter", "exposure": exposure, "gain": gain})
        check(reply == {"cmd": "set_parameter", "exposure": exposure, "gain": gain}, f"exposure and gain: {reply}")
        cam = json.load(open(settings_path)).get(f"Camera/{SERIAL}", {})
        check(cam.get("exposure") == exposure and cam.get("gain") == gain,
              f"exposure {exposure} and gain {gain} are saved before the reply: {cam}")

    # Each request and its exact reply: refused and skipped members are not echoed, the rest are.
    cases = [
        ({"r": -1}, {}), ({"g": 0}, {}), ({"b": "abc"}, {}), ({"r": None}, {}),
        ({"r": "1.5", "b": 2}, {"r": "1.5", "b": 2}),
        ({"temp": 5000, "tint": 10}, {"temp": 5000, "tint": 10}),
        ({"roi": "0  0 320 240"}, {}), ({"roi": "a b c d"}, {}), ({"roi": "400 0 320 240"}, {}),
        ({"roi": "0 0 0 240"}, {}), ({"roi": "-2 0 320 240"}, {}), ({"roi": "0 0 320 240 1"}, {}),
        ({"exposure": 20000, "roi": "0 0 640 480"}, {"exposure": 20000}),
        ({"enableBPC": 1}, {"enableBPC": 1}),
        ({"enableAEAG": False, "maxExposure": 100000, "maxGainDb": 12, "meteringMode": -3},
         {"enableAEAG": False, "maxExposure": 100000, "maxGainDb": 12, "meteringMode": -3}),
        ({"recordOutPath": ""}, {}),
        ({"ffmpeg_cmd": "preset=fast"}, {"ffmpeg_cmd": "preset=fast"}),
    ]
    for request, echoed in cases:
        reply = await command(ws, dict(cmd="set_parameter", **request))
        check(reply == dict(cmd="set_parameter", **echoed), f"set_parameter {request}: {reply}")
    names = ["rgb", "temp", "tint", "enableBPC", "maxExposure", "maxGainDb", "meteringMode", "ffmpeg_cmd", "exposure",
             "gain"]
    reply = await poll(ws, {"cmd": "get_parameter", "parameter": names},
                       lambda r: r.get("exposure") == 20000 and r.get("gain") == 2)
    check(reply == {"cmd": "get_parameter", "rgb": "1.5 1 2", "temp": 5000, "tint": 10, "enableBPC": True,
                    "maxExposure": 100000, "maxGainDb": 12, "meteringMode": 0, "ffmpeg_cmd": "preset=fast",
                    "exposure": 20000, "gain": 2}, f"values read back: {reply}")
    with open(os.path.join(d, "q.json")) as f:
        saved = json.load(f)
    cam = saved.get(f"Camera/{SERIAL}", {})
    check(cam.get("exposure") == 20000 and cam.get("r") == 1.5 and saved.get("Record/Cmd") == "preset=fast",
          f"applied members are saved: {cam}")

    # A region change rebuilds the pipeline: snapshots come at the new size; the sensor stays.
    reply = await command(ws, {"cmd": "set_parameter", "roi": "0 0 320 240"})
    check(reply == {"cmd": "set_parameter", "roi": "0 0 320 240"}, f"roi echoed: {reply}")
    check(await snapshot_size(ws, "320 240") == "320 240", "the snapshot has the new region's size")
    reply = await command(ws, {"cmd": "set_parameter", "roi": "0 0 320 240"})
    check(reply == {"cmd": "set_parameter"}, f"an unchanged roi is not echoed: {reply}")
    reply = await command(ws, {"cmd": "camera_info"})
    check(reply["width"] == 640 and reply["height"] == 480, "camera_info reports the sensor, not the region")
    reply = await command(ws, {"cmd": "set_parameter", "roi": "0 0 640 480"})
    check(reply == {"cmd": "set_parameter", "roi": "0 0 640 480"}, "back to the full frame")

    # Image format change: the pipeline follows the new packing.
    reply = await command(ws, {"cmd": "set_parameter", "imageFormat": 0})
    check(reply == {"cmd": "set_parameter", "imageFormat": 0}, f"imageFormat 0: {reply}")
    reply = await get(ws, "imageFormat")
    check(reply.get("imageFormat") == 0, f"imageFormat reads back: {reply}")
    check(await snapshot_size(ws, "640 480") == "640 480", "a snapshot after the format change")
    reply = await command(ws, {"cmd": "status"})
    check(reply.get("camera_state") == "streaming" and reply.get("last_error") == 0, f"status after changes: {reply}")

    # A format change right behind a region change (sent before the first reply): the frame loop the first one
    # started again, perhaps not yet running, is stopped and started again by the second.
    await ws.send(json.dumps({"cmd": "set_parameter", "roi": "0 0 320 240"}))
    await ws.send(json.dumps({"cmd": "set_parameter", "imageFormat": 6}))
    replies = [json.loads(await asyncio.wait_for(ws.recv(), timeout=60)) for _ in range(2)]
    check(replies == [{"cmd": "set_parameter", "roi": "0 0 320 240"}, {"cmd": "set_parameter", "imageFormat": 6}],
          f"both changes applied: {replies}")
    check(await snapshot_size(ws, "320 240") == "320 240", "snapshots after a region and a format change in a row")


def presets_and_session():
    with tempfile.TemporaryDirectory() as d:
        # Presets in the home settings file, made by another tool.
        home_file = os.path.join(d, "quorvex.json")
        presets = {f"Presets/{SERIAL}": {"group": f"Presets/{SERIAL}", "0": {}},
                   f"Presets/{SERIAL}/0": {"group": f"Presets/{SERIAL}/0", "exposure": 1234},
                   f"Presets/{SERIAL}/0/Name": "day", "other": 1}
        with open(home_file, "w") as f:
            json.dump(presets, f)
        port = free_port()
        proc, port = start_server(d, {"local_port": port})
        try:
            async def run():
                ws = await connect(port)
                await status_and_statistics(d, ws)
                await parameters(d, ws)
                await ws.close()
            asyncio.run(run())
        except BaseException:
            # What the server said shows why a step never came.
            print(open(os.path.join(d, "server.log"), errors="replace").read()[-6000:])
            raise
        finally:
            stop_server(proc)
        with open(home_file) as f:
            kept = json.load(f)
            check(all(kept.get(k) == v for k, v in presets.items()), f"presets in the home settings file survive: {kept}")


def sam_cases():
    for size, label in [((640, 480), "sensor size"), ((320, 240), "another size")]:
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "calib")
            os.makedirs(os.path.join(d, "config", "Unknown Organization"))
            with open(os.path.join(d, "config", "Unknown Organization", "quorvex_cli.ini"), "w") as f:
                f.write(f"[General]\nCalibrationDataRoot={root}\n")
            for kind, name, value in [("FFC", "ffc.pgm", 40000), ("FPN", "fpn.pgm", 64)]:
                folder = os.path.join(root, "Ximea", "MC050CG-SY", kind)
                os.makedirs(folder)
                write_pgm(os.path.join(folder, name), size[0], size[1], value)
            port = free_port()
            proc, port = start_server(d, {"local_port": port, f"Camera/{SERIAL}": {
                "group": f"Camera/{SERIAL}", "flatFieldFile": "ffc.pgm", "darkFrameFile": "fpn.pgm"}})
            try:
                async def run():
                    ws = await connect(port)
                    reply = await command(ws, {"cmd": "set_parameter", "enableSAM": 1})
                    check(reply == {"cmd": "set_parameter", "enableSAM": 1}, f"enableSAM with {label}: {reply}")
                    reply = await get(ws, "enableSAM")
                    check(reply.get("enableSAM") is True, f"enableSAM reads back with {label}: {reply}")
                    check(await snapshot_size(ws) == "640 480", f"snapshot with dark frame and flat field of {label}")
                    reply = await command(ws, {"cmd": "set_parameter", "roi": "64 32 320 240"})
                    check(reply.get("roi") == "64 32 320 240", f"a region with SAM on, {label}: {reply}")
                    check(await snapshot_size(ws, "320 240") == "320 240", f"region snapshot with SAM on, {label}")
                    reply = await command(ws, {"cmd": "set_parameter", "enableSAM": 0})
                    check(reply == {"cmd": "set_parameter", "enableSAM": 0}, "enableSAM off")
                    await ws.close()
                asyncio.run(run())
            finally:
                stop_server(proc)
            with open(os.path.join(d, "q.json")) as f:
                cam = json.load(f)[f"Camera/{SERIAL}"]
            check(cam.get("flatFieldFile", "").endswith("FFC/ffc.pgm") and cam.get("enableSAM") is False,
                  f"the calibration files stay named in the settings: {cam}")
            # Calibration images of another size are named on the log with both sizes.
            with open(os.path.join(d, "server.log"), errors="replace") as f:
                log = f.read()
            for kind, name in [("Flat-field image", "ffc.pgm"), ("Dark frame", "fpn.pgm")]:
                said = f"{name} is {size[0]} x {size[1]}, the sensor 640 x 480: not used" in log
                check(said == (size != (640, 480)), f"{kind} of {label}: log line {'missing' if not said else 'unexpected'}")


def rtsp_probe(url):
    out = subprocess.run(["timeout", "120", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                          "stream=codec_name,width,height", "-of", "csv=p=0", url], capture_output=True, text=True)
    return out.stdout.strip()


def rtsp_follows_the_region():
    """A running stream is restarted at the new size by a region change and shows in status."""
    with tempfile.TemporaryDirectory() as d:
        port, rport = free_port(), free_port()
        url = f"rtsp://127.0.0.1:{rport}/live"
        proc, port = start_server(d, {"local_port": port})
        try:
            async def run():
                ws = await connect(port)
                await command(ws, {"cmd": "start_rtsp", "video_codec": "h264", "bitrate": 2000000, "b_frames": 0,
                                   "url": url})
                reply = await command(ws, {"cmd": "status"})
                check(reply.get("rtsp_state") == "on", f"status while streaming over RTSP: {reply}")
                check(rtsp_probe(url) == "h264,640,480", "the stream has the full frame's size")
                reply = await command(ws, {"cmd": "set_parameter", "roi": "0 0 320 240"})
                check(reply == {"cmd": "set_parameter", "roi": "0 0 320 240"}, f"roi echoed: {reply}")
                reply = await command(ws, {"cmd": "status"})
                check(reply.get("rtsp_state") == "on", f"the stream runs again after the region change: {reply}")
                got = ""
                end = time.time() + 120
                while time.time() < end and got != "h264,320,240":
                    got = rtsp_probe(url)
                check(got == "h264,320,240", f"the stream has the new region's size: {got}")
                await command(ws, {"cmd": "stop_rtsp"})
                reply = await command(ws, {"cmd": "status"})
                check(reply.get("rtsp_state") == "off", f"status after stop_rtsp: {reply}")
                await ws.close()
            asyncio.run(run())
        finally:
            stop_server(proc)
        if failures:
            print(open(os.path.join(d, "server.log"), errors="replace").read()[-4000:])


def white_balance_survives_restart():
    """Temperature and tint set by a client, a negative tint included, come back after a restart, on a
    camera with a built-in colour profile and on one without."""
    for model in ["MC050CG-SY", "MC031CG-SY"]:
        with tempfile.TemporaryDirectory() as d:
            port = free_port()
            proc, port = start_server(d, {"local_port": port}, QUORVEX_SIM_MODELS=model)
            try:
                async def set_it():
                    ws = await connect(port)
                    reply = await command(ws, {"cmd": "set_parameter", "temp": 5000, "tint": -12})
                    check(reply == {"cmd": "set_parameter", "temp": 5000, "tint": -12}, f"{model}: {reply}")
                    await ws.close()
                asyncio.run(set_it())
            finally:
                stop_server(proc)
            cam = json.load(open(os.path.join(d, "q.json"))).get(f"Camera/{SERIAL}", {})
            check(cam.get("temp") == 5000 and cam.get("tint") == -12, f"{model}: temp and tint saved: {cam}")
            proc, port = start_server(d, None, QUORVEX_SIM_MODELS=model)
            try:
                async def read_it():
                    ws = await connect(port)
                    reply = await get(ws, "temp", "tint")
                    await ws.close()
                    return reply
                reply = asyncio.run(read_it())
                check(reply == {"cmd": "get_parameter", "temp": 5000, "tint": -12},
                      f"{model}: temp and tint after a restart: {reply}")
            finally:
                stop_server(proc)


def main():
    white_balance_survives_restart()
    presets_and_session()
    sam_cases()
    rtsp_follows_the_region()
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
