"""cli_client.py - what the scripts that drive quorvex_cli share: a free port, the environment of a run in a folder
of its own, and the WebSocket client (connect, one command and its reply)."""
import asyncio
import json
import os
import socket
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


async def connect(port, timeout=20.0):
    """The control server's WebSocket, retried until it listens or `timeout` seconds have passed."""
    end = time.time() + timeout
    while True:
        try:
            return await websockets.connect(f"ws://127.0.0.1:{port}", max_size=None)
        except OSError:
            if time.time() > end:
                raise
            await asyncio.sleep(0.2)


async def command(ws, request, wait=10.0):
    """Sends a command (a text as it stands, anything else as JSON) and returns its decoded reply."""
    await ws.send(request if isinstance(request, str) else json.dumps(request))
    return json.loads(await asyncio.wait_for(ws.recv(), timeout=wait))
