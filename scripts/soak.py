#!/usr/bin/python3
"""soak.py CLI SECONDS - the soak run of soak.sh (see there)."""
import asyncio
import glob
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

CLI, SECONDS = sys.argv[1], int(sys.argv[2])
failures = []


def check(cond, what):
    print(("ok:     " if cond else "FAILED: ") + what, flush=True)
    if not cond:
        failures.append(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def describe(pid):
    """Names of the threads and targets of the descriptors, for a report."""
    names = sorted(open(f"/proc/{pid}/task/{t}/comm").read().strip() for t in os.listdir(f"/proc/{pid}/task"))
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return names, sorted(targets)


def open_things(pid):
    fds = os.listdir(f"/proc/{pid}/fd")
    sockets = sum(1 for fd in fds if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"))
    return len(fds), sockets, len(os.listdir(f"/proc/{pid}/task"))


async def command(ws, request):
    await ws.send(json.dumps(request))
    return json.loads(await asyncio.wait_for(ws.recv(), timeout=20))


def client_loop(url, transport, stop):
    while not stop.is_set():
        subprocess.run(["timeout", "20", "ffmpeg", "-nostdin", "-v", "quiet", "-rtsp_transport", transport, "-i", url,
                        "-t", str(random.uniform(1.0, 4.0)), "-f", "null", "-"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        stop.wait(random.uniform(0.2, 1.0))


def frames_in(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True)
    return int(out.stdout.strip() or 0)


def sanitized(path):
    """True for a build with AddressSanitizer (its runtime's entry point is named in the binary)."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def main():
    work = tempfile.mkdtemp(prefix="quorvex_soak_")
    rec = os.path.join(work, "recordings")
    os.makedirs(rec)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "quorvex.json")) as f:
        settings = json.load(f)
    port, rport = free_port(), free_port()
    settings.update({"local_port": port, "Record/OutPath": rec})
    with open(os.path.join(work, "quorvex.json"), "w") as f:
        json.dump(settings, f)
    env = dict(os.environ, HOME=work, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CONFIG_HOME=os.path.join(work, "config"))
    env.setdefault("QUORVEX_SIM_SIZE", "640x480")
    # A sanitizer build keeps freed blocks in a quarantine (256 MB by default) and the pages a phase used
    # stay resident, so its resident size climbs for minutes without any growth of the live heap. The
    # server gets a quarantine that fills within the first seconds and hands free pages back soon (the
    # caller's own options come after and win); its memory mark is the peak over one whole cycle of
    # recordings after the mark time instead of one reading. The other build is measured as it stands.
    asan = sanitized(CLI)
    if asan:
        env["ASAN_OPTIONS"] = ":".join(filter(None, ["quarantine_size_mb=64:allocator_release_to_os_interval_ms=100",
                                                      env.get("ASAN_OPTIONS", "")]))
    log_path = os.path.join(work, "server.log")
    log = open(log_path, "w")
    proc = subprocess.Popen([CLI, "-c", "quorvex.json"], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
    url = f"rtsp://127.0.0.1:{rport}/live"
    segments = []  # (prefix, suffix)
    baseline = []  # files, sockets and threads before streaming and recording

    async def run():
        for _ in range(150):
            try:
                ws = await websockets.connect(f"ws://127.0.0.1:{port}", max_size=None)
                break
            except OSError:
                await asyncio.sleep(0.2)
        await asyncio.sleep(1)
        baseline.extend(open_things(proc.pid))
        if os.environ.get("SOAK_DESCRIBE"):
            print(describe(proc.pid))
        await command(ws, {"cmd": "start_rtsp", "video_codec": "h264", "bitrate": "4 Mbit/s", "url": url})
        start = time.time()
        mark_at = 60 if SECONDS >= 300 else 20
        mark_until = mark_at + (16 if asan else 0)  # one MJPEG and one MP4 recording
        mark = None
        stop = threading.Event()
        clients = [threading.Thread(target=client_loop, args=(url, t, stop)) for t in ("udp", "tcp", "udp")]
        for c in clients:
            c.start()
        n = 0
        # The last recording is given at least two seconds: one cut shorter may end before its first frame.
        while time.time() - start < SECONDS - 2:
            codec = ("mjpg", "h264")[n % 2]
            prefix = f"soak{n}"
            await command(ws, {"cmd": "start_writing", "prefix": prefix, "video_codec": codec})
            segments.append((prefix, "avi" if codec == "mjpg" else "mp4"))
            end = min(time.time() + 8, start + SECONDS)
            while time.time() < end:
                if mark_at <= time.time() - start and (mark is None or time.time() - start <= mark_until):
                    mark = max(mark or 0, rss_kb(proc.pid))
                await asyncio.sleep(0.5)
            await command(ws, {"cmd": "stop_writing"})
            n += 1
        stop.set()
        for c in clients:
            c.join()
        await asyncio.sleep(2)
        end_rss = rss_kb(proc.pid)
        if mark is None:
            mark = end_rss
        check(end_rss <= mark * 1.05, f"memory at the end {end_rss} kB within 5 % of {mark} kB after {mark_at} s"
              + (f" (the peak until {mark_until} s)" if mark_until > mark_at else ""))
        await command(ws, {"cmd": "stop_rtsp"})
        await asyncio.sleep(1)
        files, sockets, threads = open_things(proc.pid)
        if os.environ.get("SOAK_DESCRIBE"):
            print(describe(proc.pid))
        print(f"open before streaming: {baseline[0]} files ({baseline[1]} sockets), {baseline[2]} threads; after: "
              f"{files} files ({sockets} sockets), {threads} threads", flush=True)
        await ws.close()
        return files, sockets, threads

    try:
        files, sockets, threads = asyncio.run(run())
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            code = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = -1
    check(code == 0, f"the server ends cleanly on Ctrl-C (exit {code})")
    text = open(log_path, errors="replace").read()
    handed = [int(m) for m in re.findall(r"Avg fps = [-\d.e+]+, msec = \d+, frames = (\d+)", text)]
    check(len(handed) == len(segments), f"{len(segments)} recordings ended ({len(handed)} reports)")
    for (prefix, suffix), count in zip(segments, handed):
        pieces = sorted(glob.glob(os.path.join(rec, f"{prefix}_*.{suffix}")))
        errors = ""
        total = 0
        for p in pieces:
            out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", p, "-f", "null", "-"],
                                 capture_output=True, text=True)
            errors += out.stderr
            total += frames_in(p)
        check(pieces and errors == "", f"{prefix} ({suffix}) reads cleanly in ffmpeg")
        check(total == count, f"{prefix}: {total} frames in the files, {count} handed over")
    # The last MJPEG recording's two writer threads stay until the next recording; RTSP was stopped.
    check(files <= baseline[0] + 2 and sockets == baseline[1] and threads <= baseline[2] + 2,
          f"nothing left open after the clients left: {files} files ({sockets} sockets), {threads} threads")
    if failures:
        print(text[-3000:])
    else:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
