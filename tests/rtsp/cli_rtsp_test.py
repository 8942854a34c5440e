#!/usr/bin/python3
"""cli_rtsp_test.py - quorvex_cli streaming the simulated camera: "start_rtsp" and "stop_rtsp" driven by a
python websockets client, the streams read by Debian's ffprobe and ffmpeg over UDP and TCP on the loopback
address, "Rtsp/On" in the settings file, and streaming resumed at start-up.

usage: cli_rtsp_test.py PATH/TO/quorvex_cli
"""
import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
import cli_client  # noqa: E402
from cli_client import command, connect, env_for, free_port  # noqa: E402

CLI = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    print(("ok:     " if cond else "FAILED: ") + what)
    if not cond:
        failures.append(what)


def start_server(folder, settings):
    with open(os.path.join(folder, "q.json"), "w") as f:
        json.dump(settings, f)
    log = open(os.path.join(folder, "server.log"), "a")
    return subprocess.Popen([CLI, "-c", "q.json"], cwd=folder, env=env_for(folder), stdout=log, stderr=subprocess.STDOUT)


def stop_server(proc):
    """Ctrl-C; the server must end cleanly (cli_client.stop_server)."""
    problem = cli_client.stop_server(proc)
    check(not problem, problem)


async def off_loop(call, *args, **kwargs):
    """`call` on a thread of its own: the event loop goes on answering the server's WebSocket pings (the server
    drops a client that answers nothing for 30 s), however long a player takes."""
    return await asyncio.to_thread(call, *args, **kwargs)


# A player's receive buffer for RTP over UDP: a frame's packets leave in a burst, and a player starved of the
# processor on a busy machine would lose those past its socket's default buffer.
UDP_ROOM = 4194304


def probe(url, transport):
    out = subprocess.run(["timeout", "120", "ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                          "stream=codec_name,width,height", "-of", "csv=p=0", url], capture_output=True, text=True)
    return out.stdout.strip()


def decode_errors(url, transport, frames=100):
    out = subprocess.run(["timeout", "300", "ffmpeg", "-nostdin", "-v", "error", "-buffer_size", str(UDP_ROOM), "-rtsp_transport",
                          transport, "-i", url, "-frames:v", str(frames), "-f", "null", "-"], capture_output=True, text=True)
    return out.returncode, out.stderr


def settings(folder):
    with open(os.path.join(folder, "q.json")) as f:
        return json.load(f)


def rtsp_options(rport):
    """An RTSP connection that asked OPTIONS, and the reply's first bytes (empty when the server closed it)."""
    s = socket.create_connection(("127.0.0.1", rport), timeout=10)
    s.sendall(b"OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n")
    try:
        return s, s.recv(15)
    except ConnectionResetError:
        return s, b""


def full_size_mjpeg():
    """MJPEG at the camera's full size: RTP/JPEG cannot carry it, and start_rtsp, the status and the players say so.
    The server takes one RTSP connection at a time (Rtsp/MaxClients)."""
    with tempfile.TemporaryDirectory() as d:
        port, rport = free_port(), free_port()
        url = f"rtsp://127.0.0.1:{rport}/live"
        with open(os.path.join(d, "q.json"), "w") as f:
            json.dump({"local_port": port, "Rtsp/MaxClients": 1}, f)
        log = open(os.path.join(d, "server.log"), "a")
        proc = subprocess.Popen([CLI, "-c", "q.json"], cwd=d, env=env_for(d, QUORVEX_SIM_SIZE="2464x2056"), stdout=log,
                                stderr=subprocess.STDOUT)
        try:
            async def session():
                ws = await connect(port, 30.0)
                reply = await command(ws, {"cmd": "start_rtsp", "video_codec": "mjpeg", "url": url}, 30.0)
                text = reply.get("error_description", "")
                check(reply.get("last_error", 0) != 0 and "2040" in text and "RTP/AVP/CTP" in text,
                      f"start_rtsp names the RTP/JPEG limit and the CTP transport: {reply}")
                status = await command(ws, {"cmd": "status"})
                check(status.get("rtsp_state") == "on" and status.get("error_description") == text and
                      status.get("last_error", 0) != 0, f"the status names it too: {status}")
                out = await off_loop(subprocess.run, ["timeout", "120", "ffprobe", "-v", "error", "-rtsp_transport",
                                                      "tcp", url], capture_output=True, text=True)
                check("415 Unsupported Media Type" in out.stderr, f"ffprobe is told at DESCRIBE: {out.stderr}")
                # ffprobe's connection may still be taken down: the place is free soon after.
                for _ in range(100):
                    first, answer = rtsp_options(rport)
                    if answer:
                        break
                    first.close()
                    time.sleep(0.1)
                check(answer == b"RTSP/1.0 200 OK", f"the first connection is served: {answer}")
                second, answer = rtsp_options(rport)
                check(answer == b"", f"Rtsp/MaxClients 1: a second connection is closed unanswered: {answer}")
                second.close()
                first.close()
                await command(ws, {"cmd": "stop_rtsp"})
                status = await command(ws, {"cmd": "status"})
                check(status.get("error_description") == "", f"stop_rtsp clears it: {status}")
                await ws.close()
            asyncio.run(session())
        finally:
            stop_server(proc)
        if failures:
            print(open(os.path.join(d, "server.log"), errors="replace").read()[-4000:])


def other_local_address():
    """An IPv4 address of this host other than the loopback (the one a route out leaves from), or None."""
    probe_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe_socket.connect(("192.0.2.123", 9))  # no datagram is sent
        address = probe_socket.getsockname()[0]
        return None if address.startswith("127.") else address
    except OSError:
        return None
    finally:
        probe_socket.close()


def options_at(address, rport):
    """The status line of the reply to OPTIONS at `address`:`rport`, "refused" when nothing listens there."""
    try:
        s = socket.create_connection((address, rport), timeout=60)
    except ConnectionRefusedError:
        return "refused"
    with s:
        s.sendall(b"OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        got = b""
        while b"\r\n" not in got:
            part = s.recv(256)
            if not part:
                break
            got += part
        return got.split(b"\r\n")[0].decode(errors="replace")


def host_names():
    """A host name in the URL: "localhost" serves the loopback address only; a name that does not resolve, or not to
    this host, is refused with its reason in the status and the log, and the stream that ran goes on; "0.0.0.0"
    serves every interface."""
    other = other_local_address()
    if other is None:
        print("no address but the loopback: the other-address checks are left out")
    with tempfile.TemporaryDirectory() as d:
        port, rport = free_port(), free_port()
        url = f"rtsp://localhost:{rport}/live"
        proc = start_server(d, {"local_port": port})
        try:
            async def session():
                ws = await connect(port, 30.0)
                await command(ws, {"cmd": "start_rtsp", "video_codec": "mjpg", "url": url})
                status = await command(ws, {"cmd": "status"})
                check(status.get("rtsp_state") == "on" and status.get("error_description") == "",
                      f"{url} starts: {status}")
                check(await off_loop(options_at, "127.0.0.1", rport) == "RTSP/1.0 200 OK",
                      "localhost: served on 127.0.0.1")
                if other is not None:
                    check(await off_loop(options_at, other, rport) == "refused",
                          f"localhost: nothing listens on {other}")
                for host in ["nosuch.invalid", "0"]:
                    refused = f"rtsp://{host}:{free_port()}/live"
                    await command(ws, {"cmd": "start_rtsp", "url": refused})
                    status = await command(ws, {"cmd": "status"})
                    why = status.get("error_description", "")
                    check(why.startswith(f"Error open the rtsp server: wrong url. host '{host}' "),
                          f"{refused}: error_description says why: {why!r}")
                    with open(os.path.join(d, "server.log"), errors="replace") as log:
                        check(why != "" and why in log.read(), f"{refused}: the reason is logged")
                    check(status.get("rtsp_state") == "on" and
                          await off_loop(options_at, "127.0.0.1", rport) == "RTSP/1.0 200 OK",
                          f"{refused}: the stream that ran goes on")
                check(settings(d).get("Rtsp/Server") == url, "the refused URLs are not stored")
                anywhere = free_port()
                await command(ws, {"cmd": "start_rtsp", "url": f"rtsp://0.0.0.0:{anywhere}/live"})
                status = await command(ws, {"cmd": "status"})
                check(status.get("rtsp_state") == "on" and status.get("error_description") == "",
                      f"0.0.0.0 starts and clears the reason: {status}")
                for address in ["127.0.0.1"] + ([other] if other is not None else []):
                    check(await off_loop(options_at, address, anywhere) == "RTSP/1.0 200 OK",
                          f"0.0.0.0: served on {address}")
                await command(ws, {"cmd": "stop_rtsp"})
                await ws.close()
            asyncio.run(session())
        finally:
            stop_server(proc)
        if failures:
            print(open(os.path.join(d, "server.log"), errors="replace").read()[-4000:])


def main():
    with tempfile.TemporaryDirectory() as d:
        port, rport = free_port(), free_port()
        url = f"rtsp://127.0.0.1:{rport}/live"
        proc = start_server(d, {"local_port": port})
        try:
            async def session():
                ws = await connect(port, 30.0)
                reply = await command(ws, {"cmd": "start_rtsp", "video_codec": "h264", "bitrate": 4000000,
                                           "b_frames": 0, "url": url})
                check(reply == {"cmd": "start_rtsp", "video_codec": "h264", "bitrate": 4000000, "b_frames": 0,
                                "url": url}, f"start_rtsp reply: {reply}")
                check(settings(d).get("Rtsp/On") is True, "Rtsp/On is set while the server runs")
                for transport in ("udp", "tcp"):
                    check(await off_loop(probe, url, transport) == "h264,640,480",
                          f"ffprobe over {transport}: h264 at the frame size")
                    code, err = await off_loop(decode_errors, url, transport)
                    check(code == 0 and err == "", f"ffmpeg over {transport} decodes 100 frames without error: {err}")
                # A text bitrate and H.265.
                reply = await command(ws, {"cmd": "start_rtsp", "video_codec": "h265", "bitrate": "4 Mbit/s"})
                check(reply.get("bitrate") == 4000000 and reply.get("video_codec") == "h265", f"h265 reply: {reply}")
                check(await off_loop(probe, url, "tcp") == "hevc,640,480", "ffprobe: the restarted server streams hevc")
                # MJPEG at 640 x 480 in 4:2:0: RTP/JPEG carries it and ffmpeg decodes it.
                reply = await command(ws, {"cmd": "start_rtsp", "video_codec": "mjpeg"})
                check("error_description" not in reply, f"mjpeg at 640 x 480: no limit named: {reply}")
                check(await off_loop(probe, url, "udp") == "mjpeg,640,480",
                      "ffprobe: the restarted server streams mjpeg")
                for transport in ("udp", "tcp"):
                    code, err = await off_loop(decode_errors, url, transport)
                    check(code == 0 and err == "", f"ffmpeg decodes 100 RTP/JPEG frames over {transport}: {err}")
                # A recording in 4:4:4 leaves the stream in 4:2:0, which RTP/JPEG carries.
                rec = os.path.join(d, "rec444")
                os.makedirs(rec, exist_ok=True)
                reply = await command(ws, {"cmd": "start_writing", "path": rec, "prefix": "f", "video_codec": "jpg",
                                           "jpeg_format": 1})
                check(reply.get("jpeg_format") == 1, f"a 4:4:4 recording starts: {reply}")
                reply = await command(ws, {"cmd": "start_rtsp", "video_codec": "mjpeg"})
                check("error_description" not in reply, f"mjpeg beside a 4:4:4 recording: no limit named: {reply}")
                out = await off_loop(subprocess.run, ["timeout", "120", "ffprobe", "-v", "error", "-rtsp_transport",
                                                      "tcp", "-show_entries", "stream=codec_name,pix_fmt", "-of",
                                                      "csv=p=0", url], capture_output=True, text=True)
                check(out.stdout.strip() == "mjpeg,yuvj420p", f"the stream stays 4:2:0: {out.stdout.strip()!r}")
                code, err = await off_loop(decode_errors, url, "tcp", 30)
                check(code == 0 and err == "", f"ffmpeg decodes the 4:2:0 stream beside the recording: {err}")
                await command(ws, {"cmd": "stop_writing"})
                reply = await command(ws, {"cmd": "stop_rtsp"})
                check(reply == {"cmd": "stop_rtsp"}, "stop_rtsp reply")
                # A refused URL: the reply still comes, nothing listens.
                reply = await command(ws, {"cmd": "start_rtsp", "video_codec": "h264", "url": "127.0.0.1:1234"})
                check(reply.get("url") == "127.0.0.1:1234", "a refused URL is still answered")
                check(settings(d).get("Rtsp/On") is False, "Rtsp/On is cleared when no server runs")
                reply = await command(ws, {"cmd": "start_rtsp", "video_codec": "h264", "url": url})
                check(settings(d).get("Rtsp/On") is True, "Rtsp/On set again")
                await ws.close()
            asyncio.run(session())
        finally:
            stop_server(proc)
        check(settings(d).get("Rtsp/On") is True, "Rtsp/On stays set when the server ends")
        # Started again, the server streams at once with the stored settings.
        proc = start_server(d, {**settings(d), "local_port": port})
        try:
            end = time.time() + 30
            got = ""
            while time.time() < end and got != "h264,640,480":
                got = probe(url, "udp")
                time.sleep(0.5)
            check(got == "h264,640,480", "Rtsp/On: streaming resumes at start-up")
        finally:
            stop_server(proc)
        if failures:
            print(open(os.path.join(d, "server.log"), errors="replace").read()[-4000:])
    full_size_mjpeg()
    host_names()
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
