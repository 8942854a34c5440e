#!/usr/bin/python3
"""cli_recording_test.py - quorvex_cli recording and streaming as a user drives them: why a recording or a stream
did not start ("status" "error_description" for a refused "start_writing" path, each refused "start_rtsp" URL and
encoder options the recording's encoder refuses, cleared by the next start that succeeds), MP4 recordings read
by ffmpeg without a message, and a stop answered while another client is served.

usage: cli_recording_test.py PATH/TO/quorvex_cli
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
import cli_client  # noqa: E402
from cli_client import command, connect, env_for, free_port  # noqa: E402

CLI = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    print(("ok:     " if cond else "FAILED: ") + what)
    if not cond:
        failures.append(what)


async def status(ws):
    return await command(ws, {"cmd": "status"}, wait=60)


async def why_not_started(ws, d):
    """What "status" says about the recording or stream, read right after the command's reply."""
    reply = await status(ws)
    return reply.get("error_description", ""), reply


async def refused_starts(ws, d):
    rec = os.path.join(d, "rec")
    # A recording folder that is no local folder: no recording, and the reason.
    for path in ["pipe:1", "tcp://127.0.0.1:9/x"]:
        await command(ws, {"cmd": "start_writing", "path": path, "video_codec": "mjpg"}, wait=60)
        why, reply = await why_not_started(ws, d)
        check(reply.get("record_state") == "none", f"start_writing path={path} records nothing: {reply}")
        check(f"path '{path}' refused" in why and "local folders" in why,
              f"start_writing path={path}: error_description says why: {why!r}")
    # The next start that succeeds clears it.
    await command(ws, {"cmd": "start_writing", "path": rec, "prefix": "m", "video_codec": "mjpg"}, wait=60)
    why, reply = await why_not_started(ws, d)
    check(reply.get("record_state") == "record" and why == "",
          f"a recording that starts clears error_description: {reply}")
    await command(ws, {"cmd": "stop_writing"}, wait=60)

    # Stream addresses no server can take.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    busy = taken.getsockname()[1]
    for url, part in [(f"http://127.0.0.1:{free_port()}/live", "wrong url. name"),
                      ("rtsp://127.0.0.1/live", "wrong url. port"),
                      ("rtsp://127.0.0.1:70000/live", "wrong url. port"),
                      (f"rtsp://127.0.0.1:{busy}/live", f"cannot listen on 127.0.0.1:{busy}"),
                      # An address of the documentation range, on no interface of this host.
                      (f"rtsp://192.0.2.1:{free_port()}/live", "cannot listen on 192.0.2.1")]:
        await command(ws, {"cmd": "start_rtsp", "video_codec": "h264", "url": url}, wait=60)
        why, reply = await why_not_started(ws, d)
        check(reply.get("rtsp_state") == "off", f"start_rtsp url={url} streams nothing: {reply}")
        check(why.startswith("Error open the rtsp server: ") and part in why,
              f"start_rtsp url={url}: error_description says why: {why!r}")
    taken.close()
    url = f"rtsp://127.0.0.1:{free_port()}/live"
    await command(ws, {"cmd": "start_rtsp", "video_codec": "h264", "url": url}, wait=60)
    why, reply = await why_not_started(ws, d)
    check(reply.get("rtsp_state") == "on" and why == "", f"a stream that starts clears error_description: {reply}")
    await command(ws, {"cmd": "stop_rtsp"}, wait=60)

    # Encoder options an H.264 recording takes and the AV1 encoder refuses: kept, and an AV1 recording does not
    # start and names the option; an H.264 recording starts with them and clears the reason.
    reply = await command(ws, {"cmd": "set_parameter", "ffmpeg_cmd": "-preset fast"}, wait=60)
    check(reply.get("ffmpeg_cmd") == "-preset fast", f"-preset fast is taken for H.264 recordings: {reply}")
    with open(os.path.join(d, "q.json")) as f:
        check(json.load(f).get("Record/Cmd") == "-preset fast", "the option is saved")
    await command(ws, {"cmd": "start_writing", "path": rec, "prefix": "a", "video_codec": "av1"}, wait=60)
    why, reply = await why_not_started(ws, d)
    check(reply.get("record_state") == "none", f"an AV1 recording with -preset fast does not start: {reply}")
    check("-preset fast" in why and "libsvtav1" in why, f"error_description names the refused option: {why!r}")
    await command(ws, {"cmd": "start_writing", "path": rec, "prefix": "h", "video_codec": "h264"}, wait=60)
    why, reply = await why_not_started(ws, d)
    check(reply.get("record_state") == "record" and why == "", f"an H.264 recording starts and clears it: {reply}")
    await asyncio.sleep(2)
    await command(ws, {"cmd": "stop_writing"}, wait=60)
    await command(ws, {"cmd": "set_parameter", "ffmpeg_cmd": "-preset ultrafast"}, wait=60)


async def recordings_read_cleanly(port, d):
    """H.264 and H.265 recordings of a few seconds, stopped while a second client asks for the status: both
    clients are answered, and ffmpeg reads each file without a message."""
    rec = os.path.join(d, "rec")
    ws = await connect(port)
    other = await connect(port)
    for codec in ["h264", "h265"]:
        await command(ws, {"cmd": "start_writing", "path": rec, "prefix": f"c{codec}", "video_codec": codec}, wait=60)
        await asyncio.sleep(4)
        stop = asyncio.ensure_future(command(ws, {"cmd": "stop_writing"}, wait=120))
        await asyncio.sleep(0.05)
        reply = await command(other, {"cmd": "status"}, wait=120)
        check(reply.get("cmd") == "status", f"{codec}: another client is answered during the stop: {reply}")
        reply = await stop
        check(reply == {"cmd": "stop_writing"}, f"{codec}: stop_writing is answered: {reply}")
        name = os.path.join(rec, f"c{codec}_001.mp4")
        out = subprocess.run(["ffmpeg", "-nostdin", "-v", "warning", "-i", name, "-f", "null", "-"],
                             capture_output=True, text=True)
        check(out.returncode == 0 and out.stderr == "", f"{codec}: ffmpeg reads the MP4 without a message: "
              f"{out.stderr[:300]!r}")
    await ws.close()
    await other.close()


def main():
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "q.json"), "w") as f:
            json.dump({"local_port": free_port(), "Record/Cmd": ""}, f)
        log = os.path.join(d, "server.log")
        proc, port = cli_client.start_server(CLI, d, log, env_for(d))
        try:
            async def run():
                ws = await connect(port)
                await refused_starts(ws, d)
                await ws.close()
                await recordings_read_cleanly(port, d)
            asyncio.run(run())
        finally:
            problem = cli_client.stop_server(proc)
            check(not problem, problem)
            if failures and os.path.exists(log):
                with open(log, errors="replace") as f:
                    print("---- tail of the server log ----\n" + "".join(f.readlines()[-40:]))
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
