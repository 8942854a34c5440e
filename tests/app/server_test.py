#!/usr/bin/python3
"""server_test.py - quorvex_cli as a user runs it: start-up cases, WebSocket commands driven by a
python websockets client, snapshots read by djpeg, recordings read by ffprobe and ffmpeg, bad
input, and Ctrl-C during a recording. Every run has its own HOME, XDG folders and working folder.

usage: server_test.py PATH/TO/quorvex_cli
"""
import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
import cli_client  # noqa: E402
from cli_client import connect, env_for, free_port  # noqa: E402

CLI = os.path.abspath(sys.argv[1])
WS_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "scripts", "ws.py")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


LOGS = []


def start_server(folder, settings, port_base=0, **extra):
    """Starts quorvex_cli and waits until it serves. A port another process took meanwhile
    (the machine is shared) makes the server give up: then it is started again on a new port
    (`port_base` above a free one)."""
    for attempt in range(5):
        path = os.path.join(folder, "q.json")
        with open(path, "w") as f:
            json.dump(settings, f)
        log_path = os.path.join(folder, "server.log")
        log = open(log_path, "w")
        LOGS.append(log_path)
        proc = subprocess.Popen([CLI, "-c", "q.json"], cwd=folder, env=env_for(folder, **extra), stdout=log,
                                stderr=subprocess.STDOUT)
        end = time.time() + 120
        while time.time() < end:
            text = open(log_path, errors="replace").read()
            if "--- Server started on port" in text:
                return proc, settings["local_port"]
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        if proc.poll() is None or "Server can not be started" not in open(log_path, errors="replace").read():
            return proc, settings["local_port"]
        settings = dict(settings, local_port=port_base + free_port())
    return proc, settings["local_port"]


def stop_server(proc, folder):
    """Ctrl-C, as a user ends the server, which must end cleanly (cli_client.stop_server): a failure shows its
    log while the folder still exists, and a server that does not end is killed so that no hung server stays.
    Whether it ended cleanly."""
    problem = cli_client.stop_server(proc, os.path.join(folder, "server.log"))
    check(not problem, problem)
    return not problem


async def command(ws, request, wait=60.0):
    return await cli_client.command(ws, request, wait)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames,r_frame_rate", "-of", "json", path],
                         capture_output=True, text=True)
    return json.loads(out.stdout)["streams"][0] if out.returncode == 0 else None


def startup_cases():
    # scripts/ws.py without a server: one line saying so and status 1, not a traceback.
    out = subprocess.run(["/usr/bin/python3", WS_PY, "--url", f"ws://127.0.0.1:{free_port()}", "status"],
                         capture_output=True, text=True, timeout=60)
    check(out.returncode == 1 and "cannot connect to" in out.stderr and "Traceback" not in out.stderr,
          f"ws.py without a server: {out.returncode} {out.stderr!r}")
    with tempfile.TemporaryDirectory() as d:
        out = subprocess.run([CLI, "--version"], cwd=d, env=env_for(d), capture_output=True, text=True)
        check(out.returncode == 0 and "quorvex_cli 1.0" in out.stdout,
              f"--version prints the name and version and ends with 0: {out.returncode} {out.stderr[-2000:]}")
        out = subprocess.run([CLI, "-c", "none.json"], cwd=d, env=env_for(d, QUORVEX_CUDA_DEVICES="0"),
                             capture_output=True, text=True, timeout=60)
        check(out.returncode == 255 and "Device not found" in out.stderr, "no device: exit 255, 'Device not found'")
        # The missing settings file falls back to quorvex.json in the working folder, port 1233.
        with open(os.path.join(d, "quorvex.json")) as f:
            check(json.load(f).get("local_port") == 1233, "a missing settings file gives quorvex.json with port 1233")
        with open(os.path.join(d, "free.json"), "w") as f:
            json.dump({"local_port": free_port()}, f)
        out = subprocess.run([CLI, "-c", "free.json"], cwd=d, env=env_for(d, QUORVEX_SIM_CAMERAS="0"),
                             capture_output=True, text=True, timeout=60)
        check(out.returncode == 255 and "Cameras was not found" in out.stderr, "no camera: exit 255")
    with tempfile.TemporaryDirectory() as d:
        # A port above 65535 listens on its low 16 bits: a free one, stored 65536 above it.
        proc, stored = start_server(d, {"local_port": 65536 + free_port()}, port_base=65536)
        try:
            async def ping():
                ws = await connect(stored & 0xFFFF)
                reply = await command(ws, {"cmd": "enumerate_cameras"})
                await ws.close()
                return reply
            reply = asyncio.run(ping())
            check(reply.get("cmd") == "enumerate_cameras", f"port {stored} listens on {stored & 0xFFFF}")
        finally:
            stop_server(proc, d)
        with open(os.path.join(d, "q.json")) as f:
            check(json.load(f).get("local_port") == stored, f"port {stored} stays in the file")


async def session(d, port):
    ws = await connect(port)
    reply = await command(ws, {"cmd": "enumerate_cameras"})
    check(reply == {"cmd": "enumerate_cameras", "SIM00000": "MC050CG-SY"}, f"enumerate_cameras: {reply}")

    jpeg = await cli_client.snapshot(ws)
    ppm = subprocess.run(["djpeg", "-pnm"], input=jpeg, capture_output=True).stdout
    check(ppm.split(b"\n")[1] == b"640 480", "get_image decodes to the frame size")

    # Bad input changes nothing and gets no reply: the next reply is that of the next command.
    for bad in ["{not json", json.dumps({"no": "cmd"}), json.dumps({"cmd": "START"}), json.dumps({"cmd": "unknown"})]:
        await ws.send(bad)
        reply = await command(ws, {"cmd": "enumerate_cameras"})
        check(reply.get("cmd") == "enumerate_cameras", f"after {bad!r} the next reply is enumerate_cameras'")

    # A start_writing member the server cannot take is refused: the reply names the values in force
    # (those of the settings file), the file stays as it was, and no recording starts.
    settings_path = os.path.join(d, "q.json")
    before = open(settings_path, "rb").read()
    saved = json.loads(before)
    in_force = {"cmd": "start_writing", "bitrate": saved["Record/Bitrate"], "path": saved["Record/OutPath"],
                "prefix": saved["Record/FilePrefix"], "jpeg_format": saved["Record/SamplingFormat"],
                "jpeg_quality": saved["Record/JpegQty"], "video_codec": saved["Record/OutFormat"]}
    for member, value in [("jpeg_quality", 150), ("jpeg_quality", 0), ("jpeg_quality", 101), ("jpeg_quality", "abc"),
                          ("jpeg_quality", 85.5), ("jpeg_quality", None), ("jpeg_format", 99), ("jpeg_format", 0),
                          ("jpeg_format", -1), ("jpeg_format", "abc"), ("bitrate", "abc"), ("bitrate", 0),
                          ("bitrate", "0 Mbit/s"), ("bitrate", "Mbit/s"), ("bitrate", -3), ("bitrate", [20])]:
        reply = await command(ws, {"cmd": "start_writing", member: value})
        check(reply == in_force, f"start_writing {member}={value!r} replies with the values in force: {reply}")
        status = await command(ws, {"cmd": "status"})
        check(status.get("record_state") == "none", f"start_writing {member}={value!r} records nothing: {status}")
        check(open(settings_path, "rb").read() == before, f"start_writing {member}={value!r} leaves the settings file")
    log = open(os.path.join(d, "server.log"), errors="replace").read()
    for line in ["jpeg_quality 150 refused", "jpeg_format 99 refused", 'bitrate "abc" refused']:
        check(line in log, f"the log names the refusal: {line}")
    # A decimal bitrate is read whole: 2.5 Mbit/s streams at 2500000 bit/s and is stored as given.
    reply = await command(ws, {"cmd": "start_rtsp", "bitrate": "2.5 Mbit/s", "url": f"rtsp://127.0.0.1:{free_port()}/b"})
    check(reply.get("bitrate") == 2500000, f"start_rtsp 2.5 Mbit/s: {reply}")
    await command(ws, {"cmd": "stop_rtsp"})
    reply = await command(ws, {"cmd": "start_writing", "bitrate": "2.5 Mbit/s", "path": os.path.join(d, "rb"),
                               "prefix": "b", "video_codec": "mjpg"})
    check(reply.get("bitrate") == "2.5 Mbit/s", f"start_writing 2.5 Mbit/s: {reply}")
    await command(ws, {"cmd": "stop_writing"})
    check(json.load(open(settings_path)).get("Record/Bitrate") == "2.5 Mbit/s", "2.5 Mbit/s is stored")

    # A command up to 1 MB is answered; a bigger message is refused with the protocol's "too big"
    # close (1009) before the server gathers it, and the server goes on serving.
    big = await connect(port)
    reply = await command(big, json.dumps({"cmd": "status", "pad": "x" * 900000}))
    check(reply.get("cmd") == "status", "a 900 kB command is answered")
    try:
        await big.send(json.dumps({"cmd": "status", "pad": "x" * 2000000}))
        await asyncio.wait_for(big.recv(), timeout=10)
        check(False, "a 2 MB message is refused")
    except websockets.exceptions.ConnectionClosed as e:
        check(e.rcvd is not None and e.rcvd.code == 1009, f"a 2 MB message is closed with 1009: {e}")
    reply = await command(ws, {"cmd": "enumerate_cameras"})
    check(reply.get("cmd") == "enumerate_cameras", "the server answers after a refused message")

    # A stream address no server can take is refused: the running stream and its stored address stay.
    url = f"rtsp://127.0.0.1:{free_port()}/live"
    reply = await command(ws, {"cmd": "start_rtsp", "video_codec": "mjpg", "url": url})
    check(reply.get("url") == url, f"start_rtsp reply: {reply}")
    await command(ws, {"cmd": "start_rtsp", "video_codec": "mjpg", "url": "rtsp://127.0.0.1:99999/x"})
    reply = await command(ws, {"cmd": "status"})
    check(reply.get("rtsp_state") == "on", f"the running stream stays on: {reply}")
    with open(os.path.join(d, "q.json")) as f:
        stored = json.load(f).get("Rtsp/Server")
    check(stored == url, f"the stored address is the one served: {stored}")
    await command(ws, {"cmd": "stop_rtsp"})

    rec = os.path.join(d, "rec")
    for prefix in ["../x", "a/b"]:
        reply = await command(ws, {"cmd": "start_writing", "path": rec, "prefix": prefix, "video_codec": "mjpg"})
        check(reply.get("cmd") == "start_writing", "a refused prefix still replies")
        await asyncio.sleep(0.5)
        await command(ws, {"cmd": "stop_writing"})
    check(not os.path.exists(os.path.join(d, "x_001.avi")) and
          (not os.path.isdir(rec) or not os.listdir(rec)), "refused prefixes record nothing")

    reply = await command(ws, {"cmd": "start_writing", "path": rec, "prefix": "m", "video_codec": "mjpg",
                               "bitrate": "20 Mbit/s"})
    check(reply == {"cmd": "start_writing", "bitrate": "20 Mbit/s", "path": rec, "prefix": "m", "jpeg_format": 3,
                    "jpeg_quality": 90, "video_codec": "mjpg"}, f"start_writing reply: {reply}")
    # While recording, "start_writing" is ignored: the next reply is that of the next command.
    await ws.send(json.dumps({"cmd": "start_writing"}))
    reply = await command(ws, {"cmd": "enumerate_cameras"})
    check(reply.get("cmd") == "enumerate_cameras", "start_writing while recording gets no reply")
    await asyncio.sleep(3)
    reply = await command(ws, {"cmd": "stop_writing"})
    check(reply == {"cmd": "stop_writing"}, "stop_writing reply")
    await ws.close()
    await asyncio.sleep(1)
    avi = os.path.join(rec, "m_001.avi")
    info = probe(avi)
    check(info is not None and info["codec_name"] == "mjpeg" and info["width"] == 640 and info["height"] == 480
          and int(info["nb_read_frames"]) >= 1, f"the recording is MJPEG of the frame size: {info}")
    err = subprocess.run(["ffmpeg", "-v", "error", "-i", avi, "-f", "null", "-"], capture_output=True, text=True)
    check(err.returncode == 0 and err.stderr == "", "ffmpeg reads the recording without error")
    check(not os.path.exists(os.path.join(rec, "m_002.avi")), "no empty second piece")

    # The JPEG sampling asked for is the one recorded, in JPEG files and in MJPEG AVI, at once.
    ws = await connect(port)
    for n, (codec, fmt, pix) in enumerate([("jpg", 1, "yuvj444p"), ("mjpg", 2, "yuvj422p"), ("jpg", 3, "yuvj420p")]):
        prefix = f"s{n}"
        reply = await command(ws, {"cmd": "start_writing", "path": rec, "prefix": prefix, "video_codec": codec,
                                   "jpeg_format": fmt})
        check(reply.get("jpeg_format") == fmt, f"start_writing names jpeg_format {fmt}: {reply}")
        await asyncio.sleep(1)
        # A busy machine may not have written a frame yet; the wait ends with the first one.
        for _ in range(240):
            stats = await command(ws, {"cmd": "get_rec_stats"})
            if float(stats.get("statFramesWritten", 0)) >= 1:
                break
            await asyncio.sleep(0.5)
        await command(ws, {"cmd": "stop_writing"})
        await asyncio.sleep(0.5)
        name = os.path.join(rec, f"{prefix}_001.avi" if codec == "mjpg" else f"{prefix}0.jpg")
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=pix_fmt", "-of", "csv=p=0", name],
                             capture_output=True, text=True)
        check(out.stdout.strip() == pix, f"{codec} with jpeg_format {fmt} is {pix}: {out.stdout.strip()!r}")
        if codec == "mjpg":
            err = subprocess.run(["ffmpeg", "-v", "error", "-i", name, "-f", "null", "-"], capture_output=True, text=True)
            check(err.returncode == 0 and err.stderr == "", f"the {pix} AVI decodes without error: {err.stderr[:200]}")
    await ws.close()

    # scripts/ws.py sends a numeric-looking prefix as text: the files are named by it.
    url = f"ws://127.0.0.1:{port}"
    out = subprocess.run(["/usr/bin/python3", WS_PY, "--url", url, "--wait", "1", "start_writing", "prefix=2024",
                          f"path={rec}", "video_codec=mjpg", "jpeg_quality=80"], capture_output=True, text=True, timeout=60)
    reply = json.loads(out.stdout or "{}")
    check(reply.get("prefix") == "2024" and reply.get("jpeg_quality") == 80, f"ws.py start_writing prefix=2024: {reply}")
    await asyncio.sleep(1)
    subprocess.run(["/usr/bin/python3", WS_PY, "--url", url, "--wait", "1", "stop_writing"], capture_output=True, timeout=60)
    check(os.path.exists(os.path.join(rec, "2024_001.avi")), "ws.py prefix=2024 records 2024_001.avi")


async def record_then_interrupt(port, rec):
    ws = await connect(port)
    await command(ws, {"cmd": "start_writing", "path": rec, "prefix": "s", "video_codec": "mjpg"})
    await asyncio.sleep(2)
    await ws.close()


def profile_cases():
    """Colour profiles at opening, and a monochrome camera's snapshot and recording."""
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        proc, port = start_server(d, {"local_port": port}, QUORVEX_SIM_MODELS="MC031CG-SY")
        try:
            async def ping():
                ws = await connect(port)
                await command(ws, {"cmd": "enumerate_cameras"})
                await ws.close()
            asyncio.run(ping())
        finally:
            stop_server(proc, d)
        log = open(os.path.join(d, "server.log"), errors="replace").read()
        check("Loading default temperature" in log, "a model with a built-in profile loads its default temperature")
        with open(os.path.join(d, "q.json")) as f:
            group = json.load(f).get("Camera/SIM00000", {})
        check(group.get("temp", -1) > 6000 and "tint" in group, f"the default temperature is saved: {group.get('temp')}")
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        # ProcFlags 0x40 gives the grey chain its JPEG encoder.
        proc, port = start_server(d, {"local_port": port, "ProcFlags": 64}, QUORVEX_SIM_MODELS="MC050MG-SY")
        rec = os.path.join(d, "rec")
        try:
            async def grey():
                ws = await connect(port)
                ppm = subprocess.run(["djpeg", "-pnm"], input=await cli_client.snapshot(ws), capture_output=True).stdout
                check(ppm.startswith(b"P5\n640 480"), "a monochrome snapshot has one component")
                await command(ws, {"cmd": "start_writing", "path": rec, "prefix": "g", "video_codec": "mjpg"})
                await asyncio.sleep(2)
                await command(ws, {"cmd": "stop_writing"})
                await ws.close()
            asyncio.run(grey())
        finally:
            stop_server(proc, d)
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,pix_fmt", "-of", "json",
                              os.path.join(rec, "g_001.avi")], capture_output=True, text=True)
        streams = json.loads(out.stdout or "{}").get("streams", [{}])
        check(streams and streams[0].get("pix_fmt") == "gray", f"a monochrome recording is grey MJPEG: {streams}")
        log = open(os.path.join(d, "server.log"), errors="replace").read()
        check("DCP profile not found" in log, "a model without a built-in profile logs it")


async def mutation_loop(port, rounds=300):
    """Mutated commands (byte flips, truncation, spliced values) never stall or end the server."""
    import random
    rnd = random.Random(1234)
    seeds = [json.dumps(x) for x in [
        {"cmd": "enumerate_cameras"}, {"cmd": "get_image"}, {"cmd": "stop"}, {"cmd": "start"},
        {"cmd": "start_writing", "prefix": "x", "jpeg_quality": 50, "video_codec": "jpg", "bitrate": "5 Mbit/s"},
        {"cmd": "stop_writing"}, {"cmd": "status"}, {"cmd": "get_parameter", "parameter": ["fps"]}]]
    ws = await connect(port)
    for i in range(rounds):
        text = bytearray(rnd.choice(seeds).encode())
        for _ in range(rnd.randint(1, 4)):
            op = rnd.randint(0, 3)
            if op == 0 and text:
                text[rnd.randrange(len(text))] = rnd.randrange(256)
            elif op == 1:
                text = text[:rnd.randrange(len(text) + 1)]
            elif op == 2:
                text += rnd.choice([b'{"cmd":', b'null', b'[1e999]', b'"\\u0000"', b'}}', b'9' * 40])
            else:
                text = text.replace(b'"x"', b'"../../y"')
        try:
            await ws.send(text.decode("utf-8", errors="replace"))
        except websockets.exceptions.ConnectionClosed:
            break
        # Drain replies without waiting on them.
        try:
            while True:
                await asyncio.wait_for(ws.recv(), timeout=0.001)
        except (asyncio.TimeoutError, websockets.exceptions.ConnectionClosed):
            pass
    await ws.close()
    ws = await connect(port)
    await ws.send(json.dumps({"cmd": "stop_writing"}))
    await asyncio.sleep(0.5)
    reply = None
    for _ in range(10):
        reply = await command(ws, {"cmd": "enumerate_cameras"})
        if reply.get("cmd") == "enumerate_cameras":
            break
    check(reply is not None and reply.get("cmd") == "enumerate_cameras", "the server answers after the mutation loop")
    await ws.close()


def settings_file_cases():
    """The settings file deleted while the server runs is written whole again by the next change; a write
    that fails (its folder gone) is logged once and the file comes back whole once the folder does."""
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "conf")
        os.makedirs(conf)
        path = os.path.join(conf, "q.json")
        port = free_port()
        with open(path, "w") as f:
            json.dump({"local_port": port, "ProcFlags": 0, "cameraID": "SIM00000", "USM/EnableUSM": False}, f)
        log_path = os.path.join(d, "server.log")
        proc = subprocess.Popen([CLI, "-c", path], cwd=d, env=env_for(d), stdout=open(log_path, "w"),
                                stderr=subprocess.STDOUT)
        LOGS.append(log_path)
        try:
            async def run():
                ws = await connect(port)
                await command(ws, {"cmd": "set_parameter", "maxGainDb": 2})
                before = json.load(open(path))
                os.remove(path)
                reply = await command(ws, {"cmd": "set_parameter", "maxGainDb": 3})
                check(reply == {"cmd": "set_parameter", "maxGainDb": 3}, f"set_parameter after the deletion: {reply}")
                after = json.load(open(path)) if os.path.exists(path) else {}
                check(set(after) == set(before), f"the rewritten file has every key: missing "
                      f"{sorted(set(before) - set(after))}, new {sorted(set(after) - set(before))}")
                check(all(after.get(k) == before[k] for k in ["local_port", "ProcFlags", "cameraID", "USM/EnableUSM"]),
                      f"keys the server only reads are kept: {after}")
                check(after.get("Camera/SIM00000/AEAG", {}).get("maxGainDb") == 3, "the change itself is saved")

                shutil.rmtree(conf)
                for gain in [4, 5, 6]:
                    reply = await command(ws, {"cmd": "set_parameter", "maxGainDb": gain})
                    check(reply == {"cmd": "set_parameter", "maxGainDb": gain}, f"set_parameter while saving fails: {reply}")
                log = open(log_path, errors="replace").read()
                check(log.count("cannot be written") == 1, f"a failing save is logged once: {log.count('cannot be written')}")
                os.makedirs(conf)
                await command(ws, {"cmd": "set_parameter", "maxGainDb": 7})
                back = json.load(open(path)) if os.path.exists(path) else {}
                check(set(back) == set(before) and back.get("Camera/SIM00000/AEAG", {}).get("maxGainDb") == 7,
                      f"the file is written whole once its folder is back: {sorted(back)}")
                check("written again" in open(log_path, errors="replace").read(), "the recovery is logged")
                await ws.close()
            asyncio.run(run())
        finally:
            stop_server(proc, d)
        # The next start listens on the stored port.
        proc = subprocess.Popen([CLI, "-c", path], cwd=d, env=env_for(d), stdout=open(log_path, "w"),
                                stderr=subprocess.STDOUT)
        try:
            async def ping():
                ws = await connect(port)
                reply = await command(ws, {"cmd": "enumerate_cameras"})
                await ws.close()
                return reply
            check(asyncio.run(ping()).get("cmd") == "enumerate_cameras", "the next start listens on the stored port")
        finally:
            stop_server(proc, d)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitized(pid):
    """Whether the program runs under AddressSanitizer or ThreadSanitizer, whose allocators keep freed memory
    (ASan's quarantine holds up to 256 MB) rather than giving it back at once."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def client_bounds_cases():
    """A client that sends snapshot requests and never reads the replies is closed with 1008 at its bound, while
    another client is served in turn; its memory goes back. Connections beyond
    "WebSocket/MaxClients" are closed with 1008 and logged."""
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        # Large frames: a snapshot reply of about a megabyte.
        proc, port = start_server(d, {"local_port": port, "WebSocket/MaxClients": 3}, QUORVEX_SIM_SIZE="1600x1200")
        log_path = os.path.join(d, "server.log")
        try:
            async def flood():
                other = await connect(port)
                # The time of one snapshot of a camera frame, the scale of the bound below (the first
                # snapshots after the start can be black, and far quicker to encode and send).
                end = time.time() + 60
                while len(await cli_client.snapshot(other)) < 100000 and time.time() < end:
                    await asyncio.sleep(0.1)
                # The slowest of three, as the machine's load changes while the suites run.
                snapshot = 0.0
                for _ in range(3):
                    t0 = time.time()
                    await cli_client.snapshot(other)
                    snapshot = max(snapshot, time.time() - t0)
                baseline = rss_kb(proc.pid)
                # A small receive buffer and a one-message queue: the client stops reading at once.
                sock = socket.create_connection(("127.0.0.1", port))
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                flooder = await websockets.connect(f"ws://127.0.0.1:{port}", sock=sock, max_size=None, max_queue=1,
                                                   read_limit=65536, ping_interval=None)
                sent = 0
                closed = False
                # Its unsent replies pass 8 MB, or (on a slow build) its waiting requests pass 256, whichever
                # comes first.
                while sent < 600 and not closed:
                    for _ in range(25):
                        await flooder.send(json.dumps({"cmd": "get_image"}))
                    sent += 25
                    # Served while the flood is queued: its turn comes after at most one snapshot of each
                    # client, not after the flood's hundreds (bounded by the time of some snapshots, so that
                    # a slow or loaded build keeps the same margin: a machine loaded far beyond its cores
                    # stretched one turn to 45 snapshots measured before the flood; after the flood it would
                    # be its hundreds).
                    t0 = time.time()
                    reply = await command(other, {"cmd": "status"}, wait=60)
                    check(reply.get("cmd") == "status", f"the other client is served during the flood: {reply}")
                    served = time.time() - t0
                    check(served < 2 + 100 * snapshot, f"the other client is served in turn, not after the flood: "
                          f"{served:.2f} s, a snapshot {snapshot:.2f} s")
                    closed = "closed (1008)" in open(log_path, errors="replace").read()
                check(closed, f"a client that reads no replies is closed after {sent} requests")
                # Requests sent after the close are dropped unread, and do not cost the client the replies
                # already on their way or the close itself.
                try:
                    for _ in range(25):
                        await flooder.send(json.dumps({"cmd": "get_image"}))
                except websockets.exceptions.ConnectionClosed:
                    pass
                # Its replies and then the close: 1008.
                code = None
                try:
                    while True:
                        await asyncio.wait_for(flooder.recv(), timeout=60)
                except websockets.exceptions.ConnectionClosed as e:
                    code = e.rcvd.code if e.rcvd is not None else e
                except asyncio.TimeoutError:
                    code = "no close within 60 s"
                check(code == 1008, f"the flooding client is closed with 1008: {code}")
                print(f"flood: closed after {sent} requests, the other client served within {served:.3f} s "
                      f"(a snapshot {snapshot:.3f} s)")
                reply = await command(other, {"cmd": "status"})
                check(reply.get("cmd") == "status", "the other client is still served")
                # Memory goes back when the client has gone.
                bound = baseline + (64 + (256 if sanitized(proc.pid) else 0)) * 1024
                end = time.time() + 60
                while time.time() < end and rss_kb(proc.pid) > bound:
                    await command(other, {"cmd": "status"})
                    await asyncio.sleep(0.2)
                check(rss_kb(proc.pid) <= bound,
                      f"memory goes back: {rss_kb(proc.pid)} kB after, {baseline} kB before")

                # The connection cap: "other" and two more are served, a fourth is closed with 1008.
                extra = [await connect(port) for _ in range(2)]
                for ws in extra:
                    check((await command(ws, {"cmd": "status"})).get("cmd") == "status", "clients up to the cap are served")
                fourth = await connect(port)
                code = None
                try:
                    await asyncio.wait_for(fourth.recv(), timeout=20)
                except websockets.exceptions.ConnectionClosed as e:
                    code = e.rcvd.code if e.rcvd is not None else None
                except asyncio.TimeoutError:
                    pass
                check(code == 1008, f"a connection beyond the cap is closed with 1008: {code}")
                check("refused: 3 clients are connected" in open(log_path, errors="replace").read(),
                      "the refused connection is logged")
                await extra[0].close()
                end = time.time() + 60
                reply = {}
                while time.time() < end and reply.get("cmd") != "status":
                    again = await connect(port)
                    try:
                        reply = await command(again, {"cmd": "status"}, wait=30)
                    except websockets.exceptions.ConnectionClosed:
                        await asyncio.sleep(0.2)
                check(reply.get("cmd") == "status", "a place freed below the cap is taken again")
            asyncio.run(flood())
        finally:
            stop_server(proc, d)


def main():
    client_bounds_cases()
    settings_file_cases()
    startup_cases()
    profile_cases()
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        proc, port = start_server(d, {"local_port": port})
        try:
            asyncio.run(session(d, port))
            asyncio.run(mutation_loop(port))
            check(proc.poll() is None, "the server still runs after the mutation loop")
            check(not os.path.exists(os.path.join(os.path.dirname(d), "y_001.jpg")), "no file outside the folders")
        finally:
            stop_server(proc, d)
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        proc, port = start_server(d, {"local_port": port})
        rec = os.path.join(d, "rec")
        asyncio.run(record_then_interrupt(port, rec))
        # The recording is closed, not waited out: Ctrl-C during a recording ends the server cleanly.
        check(stop_server(proc, d), "Ctrl-C during a recording ends the server with 0")
        err = subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(rec, "s_001.avi"), "-f", "null", "-"],
                             capture_output=True, text=True)
        check(err.returncode == 0 and err.stderr == "", "the interrupted recording reads without error")
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception:
        # Show what the server said before the failure.
        for path in LOGS[-1:]:
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print("---- tail of", path, "----\n" + "".join(f.readlines()[-40:]))
        raise
