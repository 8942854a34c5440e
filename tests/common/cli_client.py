"""cli_client.py - what the scripts that drive quorvex_cli share: a free port, the environment of a run in a folder
of its own, starting a server and stopping it with a check of its exit, and the WebSocket client (connect, one
command and its reply, a snapshot)."""
import asyncio
import base64
import json
import os
import re
import signal
import socket
import subprocess
import time

import websockets


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_for(folder, **extra):
    """The run's own HOME and XDG folders below `folder`, a 640 x 480 simulated camera, then `extra`."""
    env = dict(os.environ)
    env.update(HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"), XDG_CONFIG_HOME=os.path.join(folder, "config"),
               QUORVEX_SIM_SIZE="640x480")
    env.update(extra)
    return env


async def connect(port, timeout=60.0):
    """The control server's WebSocket, retried until it listens or `timeout` seconds have passed. The client sends
    no keepalive pings of its own: a server busy on a loaded machine would miss their 20 s bound and the library
    would close the connection; every wait of the callers has its own bound (the server's pings are answered)."""
    end = time.time() + timeout
    while True:
        try:
            return await websockets.connect(f"ws://127.0.0.1:{port}", max_size=None, ping_interval=None)
        except OSError:
            if time.time() > end:
                raise
            await asyncio.sleep(0.2)


async def command(ws, request, wait=60.0):
    """Sends a command (a text as it stands, anything else as JSON) and returns its decoded reply. `wait` bounds
    the wait for a loaded machine: a reply that comes sooner is taken at once."""
    await ws.send(request if isinstance(request, str) else json.dumps(request))
    return json.loads(await asyncio.wait_for(ws.recv(), timeout=wait))


async def snapshot(ws, timeout=120.0, wait=60.0):
    """The JPEG bytes of a "get_image" snapshot. The server sends none while its frame loop is not running
    (just after the start, or while a region or format change rebuilds the pipeline) or when the export fails:
    each request is followed by a "status", whose reply, coming first, tells that no snapshot came. Asked again
    until one comes; TimeoutError after `timeout` seconds without one."""
    end = time.time() + timeout
    while True:
        await ws.send(json.dumps({"cmd": "get_image"}))
        await ws.send(json.dumps({"cmd": "status"}))
        reply = json.loads(await asyncio.wait_for(ws.recv(), timeout=wait))
        if reply.get("cmd") == "get_image":
            status = json.loads(await asyncio.wait_for(ws.recv(), timeout=wait))
            assert status.get("cmd") == "status", f"a snapshot is followed by the status asked after it: {status}"
            return base64.b64decode(reply["parameter"])
        assert reply.get("cmd") == "status", f"a snapshot request is answered by a snapshot or nothing: {reply}"
        if time.time() > end:
            raise TimeoutError(f"no snapshot within {timeout} s")
        await asyncio.sleep(0.1)


def start_server(cli, folder, log_path, env, timeout=120.0):
    """Starts `cli` on q.json in `folder` (its output appended to `log_path`) and waits until it serves. A port
    another process took since it was chosen (the machine runs other tests) makes the server give up, and a
    client would then reach whatever else listens there: the server is started again on a new free port, written
    to q.json's "local_port". Returns the process and its port."""
    path = os.path.join(folder, "q.json")
    for _ in range(5):
        with open(path) as f:
            port = json.load(f)["local_port"]
        start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        with open(log_path, "a") as log:
            proc = subprocess.Popen([cli, "-c", "q.json"], cwd=folder, env=env, stdout=log, stderr=subprocess.STDOUT)
        proc.log_path = log_path
        end = time.time() + timeout
        while True:
            with open(log_path, "rb") as f:
                f.seek(start)
                text = f.read().decode("utf-8", "replace")
            if "--- Server started on port" in text:
                return proc, port
            if proc.poll() is not None:
                break
            if time.time() > end:
                return proc, port
            time.sleep(0.1)
        if "Server can not be started" not in text:
            return proc, port
        with open(path) as f:
            settings = json.load(f)
        settings["local_port"] = free_port()
        with open(path, "w") as f:
            json.dump(settings, f)
    return proc, port


# How long a server may take to end once asked before the test calls it a hang: a bound for a machine loaded far
# beyond its cores and for a sanitizer build (which goes through the whole heap for leaks at the end), never a
# speed.
STOP_BOUND = 300.0

# The first line of a sanitizer's report (AddressSanitizer, LeakSanitizer, UBSan).
_REPORT = re.compile(r"^==\d+==ERROR: |^.*: runtime error: ", re.M)


def _log_of(proc):
    """Where the server's output goes: the log start_server gave it, or its standard output while it runs."""
    path = getattr(proc, "log_path", None)
    if path is None:
        try:
            path = os.readlink(f"/proc/{proc.pid}/fd/1")
        except OSError:
            return None
        proc.log_path = path
    return path


def _excerpt(path):
    """What a failure shows of a server's log: its last sanitizer report when it holds one, else its tail."""
    if path is None or not os.path.isfile(path):
        return "(no log)"
    with open(path, errors="replace") as f:
        text = f.read()
    reports = list(_REPORT.finditer(text))
    if reports:
        lines = text[reports[-1].start():].splitlines()
        return "\n".join(lines[:150]) + ("\n..." if len(lines) > 150 else "")
    return "\n".join(text.splitlines()[-40:])


def stop_server(proc, log_path=None, timeout=STOP_BOUND):
    """Ends a server as a user does, with Ctrl-C (SIGINT), and checks that it ended cleanly: with exit status 0,
    that of a normal stop. A sanitizer build ends with another status when it reports at the end (a leak or an
    error makes AddressSanitizer's status 1; UBSan aborts), so status 0 also means no such report. Returns "" for
    a clean end; otherwise what went wrong (the status, a server that had ended before it was asked, or one that
    did not end within `timeout` seconds, which is then killed so that no hung server stays) with the server's
    log from its sanitizer report, or the log's tail. `log_path`: the server's log, when start_server did not
    start it and its output is not a file."""
    if log_path is not None:
        proc.log_path = log_path
    path = _log_of(proc)
    if proc.poll() is not None:
        what = f"the server had ended before it was stopped, {_status(proc.returncode)}"
    else:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return f"the server did not end within {timeout:.0f} s of Ctrl-C (killed); its log:\n{_excerpt(path)}"
        if proc.returncode == 0:
            return ""
        what = f"the server did not end cleanly on Ctrl-C: {_status(proc.returncode)}"
    return f"{what}; its log ({path}):\n{_excerpt(path)}"


def _status(code):
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit status {code}"
