#!/usr/bin/python3
"""cli_status_wait_test.py - quorvex_cli at the camera's full size keeps answering while recordings and streams
start, stop and switch format: a second client asks for the status all along, and each of its replies comes
within a bound a machine loaded to five times its cores keeps (the encoders open, drain and close off the event
loop). What a client sees keeps its order: a status after a stop_writing reply shows no recording, each start
writes a file of its own, and every file is whole once its stop is answered (ffprobe reads it).

usage: cli_status_wait_test.py PATH/TO/quorvex_cli
Prints the longest status wait and the longest wait of each control command."""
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
SIZE = os.environ.get("QUORVEX_STATUS_WAIT_SIZE", "2448x2048")
# A status reply may wait for one command of another client and a frame handed over; never for an encoder.
STATUS_BOUND_S = 10.0
failures = []


def check(cond, what):
    print(("ok:     " if cond else "FAILED: ") + what)
    if not cond:
        failures.append(what)


async def poll_status(port, stop, waits):
    ws = await connect(port)
    while not stop.is_set():
        t = time.monotonic()
        reply = await command(ws, {"cmd": "status"}, wait=120)
        waits.append(time.monotonic() - t)
        if reply.get("cmd") != "status":
            check(False, f"the polling client gets status replies: {reply}")
        await asyncio.sleep(0.2)
    await ws.close()


async def timed(ws, request, slowest):
    t = time.monotonic()
    reply = await command(ws, request, wait=300)
    name = request["cmd"] + (":" + request["video_codec"] if "video_codec" in request else "")
    slowest[name] = max(slowest.get(name, 0.0), time.monotonic() - t)
    return reply


async def cycles(port, rec):
    ws = await connect(port)
    stop = asyncio.Event()
    waits = []
    poller = asyncio.ensure_future(poll_status(port, stop, waits))
    slowest = {}
    files = []
    try:
        for round_ in range(2):
            for codec in ["h264", "h265", "av1", "mjpg"]:
                prefix = f"r{round_}{codec}"
                reply = await timed(ws, {"cmd": "start_writing", "path": rec, "prefix": prefix,
                                         "video_codec": codec}, slowest)
                check(reply.get("video_codec") == codec, f"start_writing {codec} repeats what was given: {reply}")
                reply = await command(ws, {"cmd": "status"}, wait=120)
                check(reply.get("record_state") == "record", f"{codec}: a status after the start shows it: {reply}")
                # The file open (its encoder may take a while on a busy machine), then frames in it: an AVI grows
                # frame by frame; an MP4 recording's counters, taken once a second, start from 0 before its file
                # opens. A recording stopped before its first frame leaves no file.
                end = time.monotonic() + 180
                first = os.path.join(rec, prefix + ("_001.avi" if codec == "mjpg" else "_001.mp4"))
                while time.monotonic() < end and not os.path.exists(first):
                    await asyncio.sleep(0.5)
                while time.monotonic() < end:
                    await asyncio.sleep(1.5)
                    if codec == "mjpg":
                        if os.path.exists(first) and os.path.getsize(first) > 1 << 20:
                            break
                    else:
                        stats = await command(ws, {"cmd": "get_rec_stats"}, wait=120)
                        if stats.get("statFramesWritten", 0) > 2:
                            break
                reply = await timed(ws, {"cmd": "stop_writing"}, slowest)
                check(reply == {"cmd": "stop_writing"}, f"stop_writing is answered: {reply}")
                reply = await command(ws, {"cmd": "status"}, wait=120)
                check(reply.get("record_state") == "none", f"{codec}: a status after the stop shows none: {reply}")
                made = sorted(n for n in os.listdir(rec) if n.startswith(prefix + "_"))
                check(len(made) >= 1, f"{codec}: the start wrote a file of its own: {made}")
                files += [os.path.join(rec, n) for n in made]
            for codec in ["h265", "h264"]:
                url = f"rtsp://127.0.0.1:{free_port()}/live"
                await timed(ws, {"cmd": "start_rtsp", "video_codec": codec, "url": url}, slowest)
                await asyncio.sleep(2)
                await timed(ws, {"cmd": "stop_rtsp"}, slowest)
    finally:
        stop.set()
        await poller
        await ws.close()
    # Every file is whole as soon as its stop was answered: read now, after the last stop.
    for name in files:
        out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets",
                              "-of", "csv=p=0", name], capture_output=True, text=True)
        check(out.returncode == 0 and out.stderr == "" and out.stdout.strip() not in ("", "0"),
              f"ffprobe reads {os.path.basename(name)}: {out.stdout.strip()!r} {out.stderr[:200]!r}")
    print(f"status replies: {len(waits)}, longest {max(waits):.2f} s, median {sorted(waits)[len(waits) // 2]:.3f} s")
    print("longest command waits: " + ", ".join(f"{k} {v:.2f} s" for k, v in sorted(slowest.items())))
    check(len(waits) > 0 and max(waits) <= STATUS_BOUND_S,
          f"every status reply within {STATUS_BOUND_S:.0f} s (longest {max(waits):.2f} s)")


def main():
    with tempfile.TemporaryDirectory() as d:
        rec = os.path.join(d, "rec")
        os.makedirs(rec)
        with open(os.path.join(d, "q.json"), "w") as f:
            json.dump({"local_port": free_port(), "Record/Cmd": ""}, f)
        log = os.path.join(d, "server.log")
        proc, port = cli_client.start_server(CLI, d, log, env_for(d, QUORVEX_SIM_SIZE=SIZE))
        try:
            asyncio.run(cycles(port, rec))
        finally:
            t = time.monotonic()
            problem = cli_client.stop_server(proc)
            check(not problem, problem)
            print(f"the server ended {time.monotonic() - t:.2f} s after Ctrl-C")
            if failures and os.path.exists(log):
                with open(log, errors="replace") as f:
                    print("---- tail of the server log ----\n" + "".join(f.readlines()[-40:]))
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
