#!/usr/bin/python3
"""crowd_test.py - quorvex_cli against crowds of clients that queue many commands and leave without reading a
reply, while another client asks for its status: what a departed client only asked is dropped (counted in the
server's log), what it changed still runs in its order, the other client stays served and the memory comes back.

usage: crowd_test.py PATH/TO/quorvex_cli
       crowd_test.py --port PORT [--pid PID] [--rounds N] [--clients N] [--commands N] [--pad BYTES]
                     (by hand, against a running server: a crowd per round while a client polls "status" every
                     0.5 s; prints the slowest reply and, with --pid, the server's memory)
"""
import argparse
import asyncio
import base64
import json
import os
import re
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "common"))
import cli_client  # noqa: E402
from cli_client import connect, env_for, free_port  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


def sanitized(pid):
    """Whether the program runs under AddressSanitizer or ThreadSanitizer, whose allocators keep freed memory
    (quarantine, shadow) rather than giving it back."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---------------------------------------------------------------- a client that never reads

class RawClient:
    """A WebSocket client on a plain TCP stream: it writes its frames whether or not the server runs, and reads
    nothing until it has sent everything (as a client that queues commands and leaves)."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def open(cls, port):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout=30)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"no WebSocket: {head[:80]!r}")
        return cls(reader, writer)

    @staticmethod
    def frame(payload, opcode):
        # A client masks its frames; a key of zeros leaves the bytes as they are.
        n = len(payload)
        if n < 126:
            head = bytes([0x80 | opcode, 0x80 | n])
        elif n < 65536:
            head = bytes([0x80 | opcode, 0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head = bytes([0x80 | opcode, 0x80 | 127]) + n.to_bytes(8, "big")
        return head + b"\0\0\0\0" + payload

    def send(self, request):
        self.writer.write(self.frame(json.dumps(request).encode(), 1))

    def close_frame(self):
        self.writer.write(self.frame((1000).to_bytes(2, "big"), 8))

    async def finish(self, timeout=60):
        """Sends what is written, then reads whatever comes until the server ends the connection."""
        try:
            await self.writer.drain()
            end = time.time() + timeout
            while time.time() < end:
                if not await asyncio.wait_for(self.reader.read(1 << 16), timeout=max(0.1, end - time.time())):
                    break
        except (ConnectionError, asyncio.TimeoutError):
            pass
        self.writer.close()


def padded(cmd, pad, **members):
    return dict(cmd=cmd, pad="x" * pad, **members)


async def crowd(port, clients, commands, pad, before_close=None):
    """`clients` connections that each send `commands` padded read-only commands (snapshots, status, statistics)
    and close without reading."""
    crowd = [await RawClient.open(port) for _ in range(clients)]
    names = ("get_image", "status", "get_stats")
    for c in crowd:
        for i in range(commands):
            c.send(padded(names[i % 3], pad))
        c.close_frame()
    if before_close is not None:
        before_close()
    await asyncio.gather(*(c.finish() for c in crowd))


async def poll_status(ws, stop, latencies, period=0.5, wait=60.0):
    """Asks for "status" every `period` seconds until `stop` is set; the time of each answer in `latencies`."""
    while not stop.is_set():
        t0 = time.time()
        reply = await cli_client.command(ws, {"cmd": "status"}, wait=wait)
        latencies.append(time.time() - t0)
        if reply.get("cmd") != "status":
            raise RuntimeError(f"not a status reply: {reply}")
        try:
            await asyncio.wait_for(stop.wait(), timeout=max(0.0, period - latencies[-1]))
        except asyncio.TimeoutError:
            pass


# ---------------------------------------------------------------- the test

def log_since(path, start):
    with open(path, "rb") as f:
        f.seek(start)
        return f.read().decode("utf-8", "replace")


def departed_commands_case(cli):
    """Forty clients queue their commands while the server is stopped (SIGSTOP), so each one's commands and its
    close arrive together, then leave: their status and statistics requests are dropped, not run (the server's
    log counts both), and the settings changes of one of them run in the order it sent them."""
    with tempfile.TemporaryDirectory() as d:
        log_path = os.path.join(d, "server.log")
        with open(os.path.join(d, "q.json"), "w") as f:
            json.dump({"local_port": free_port()}, f)
        proc, port = cli_client.start_server(cli, d, log_path, env_for(d))
        try:
            async def run():
                ws = await connect(port)
                check((await cli_client.command(ws, {"cmd": "status"})).get("cmd") == "status", "the server answers")
                clients, each = 40, 24
                crowd = [await RawClient.open(port) for _ in range(clients)]
                start = os.path.getsize(log_path)
                proc.send_signal(signal.SIGSTOP)
                try:
                    for n, c in enumerate(crowd):
                        for i in range(each):
                            c.send(padded("get_stats", 1024))
                            # The first client changes the saturation twice between its requests.
                            if n == 0 and i in (5, 15):
                                c.send({"cmd": "set_parameter", "saturation": 30 if i == 5 else 50})
                        c.close_frame()
                    await asyncio.gather(*(c.writer.drain() for c in crowd))
                finally:
                    proc.send_signal(signal.SIGCONT)
                await asyncio.gather(*(c.finish() for c in crowd))
                reply = await cli_client.command(ws, {"cmd": "status"}, wait=60)
                check(reply.get("cmd") == "status", f"the other client is served after the crowd: {reply}")
                reply = await cli_client.command(ws, {"cmd": "get_parameter", "parameter": "saturation"})
                check(reply.get("saturation") == 50,
                      f"the departed client's changes ran, the last one last: saturation {reply.get('saturation')}")
                await ws.close()
                text = log_since(log_path, start)
                ran = sum(1 for line in text.splitlines() if line.strip() == "get_stats")
                left = re.findall(r"left: (\d+) waiting commands that only answer it dropped, (\d+) that change", text)
                dropped = sum(int(a) for a, _ in left)
                sent = clients * each
                check(ran + dropped == sent, f"each request of the crowd either ran or was dropped: {ran} ran, "
                                             f"{dropped} dropped, {sent} sent")
                check(dropped >= sent // 2, f"what nobody will read is not run: {ran} of {sent} ran")
                changes = sum(1 for line in text.splitlines() if line.strip() == "set_parameter")
                check(changes == 2, f"both changes of the departed client ran: {changes}")
                print(f"departed: {ran} of {sent} requests ran, {dropped} dropped, {changes} changes ran")
            asyncio.run(run())
        finally:
            problem = cli_client.stop_server(proc, log_path)
            check(not problem, problem)


def crowds_case(cli):
    """Rounds of forty clients that each queue 250 padded commands and leave, while another client polls its
    status every 0.5 s: it is answered throughout (within a bound generous enough for a machine loaded far beyond
    its cores), and the server's memory comes back once the crowds have gone."""
    with tempfile.TemporaryDirectory() as d:
        log_path = os.path.join(d, "server.log")
        with open(os.path.join(d, "q.json"), "w") as f:
            json.dump({"local_port": free_port()}, f)
        proc, port = cli_client.start_server(cli, d, log_path, env_for(d, QUORVEX_SIM_SIZE="1600x1200"))
        try:
            async def run():
                ws = await connect(port)
                # Warm: the first snapshots and replies take the memory they keep.
                await cli_client.snapshot(ws)
                baseline = rss_kb(proc.pid)
                latencies = []
                stop = asyncio.Event()
                poller = asyncio.create_task(poll_status(ws, stop, latencies))
                peak = baseline
                for _ in range(3):
                    await crowd(port, 40, 250, 1024)
                    peak = max(peak, rss_kb(proc.pid))
                stop.set()
                await poller
                slowest = max(latencies)
                check(slowest < 30, f"the polling client is answered within 30 s throughout: {slowest:.2f} s")
                end = time.time() + (0 if sanitized(proc.pid) else 30)
                while time.time() < end and rss_kb(proc.pid) > baseline + 64 * 1024:
                    await cli_client.command(ws, {"cmd": "status"})
                    await asyncio.sleep(0.5)
                after = rss_kb(proc.pid)
                check(after <= baseline + 64 * 1024 or sanitized(proc.pid),
                      f"memory comes back: {after} kB after, {baseline} kB before")
                print(f"crowds: {len(latencies)} status replies, slowest {slowest:.3f} s, memory {baseline} kB "
                      f"before, {peak} kB at most, {after} kB after")
                await ws.close()
            asyncio.run(run())
        finally:
            problem = cli_client.stop_server(proc, log_path)
            check(not problem, problem)


def departed_recordings_case(cli, pairs=5):
    """A client records, then queues a stop and further start/stop pairs and leaves without reading, the encoder
    slowed on purpose so that its first stop takes a while to close the files. Another client's start_writing
    then waits behind at most one of the departed client's recording jobs: the departed clients' queue takes its
    next recording command only when the job of the one before it is done. Counted in the server's log, where
    each recording's file opens in the order of the recording jobs (a job waits for the files before it): between
    the other client's request and its own file, at most one file of the departed client opens. All the departed
    client's stops still run."""
    with tempfile.TemporaryDirectory() as d:
        log_path = os.path.join(d, "server.log")
        rec = os.path.join(d, "rec")
        with open(os.path.join(d, "q.json"), "w") as f:
            json.dump({"local_port": free_port()}, f)
        proc, port = cli_client.start_server(cli, d, log_path, env_for(d, QUORVEX_JETSON_ENCODE_MS="3000"))
        try:
            async def run():
                ws = await connect(port)
                await cli_client.snapshot(ws)
                gone = await connect(port)
                recording = {"cmd": "start_writing", "path": rec, "prefix": "gone", "video_codec": "h264"}
                reply = await cli_client.command(gone, recording, wait=300)
                check(reply.get("cmd") == "start_writing", f"the first recording starts: {reply}")
                # Once the encoder has a frame in hand, the stop waits for it.
                end = time.time() + 300
                while time.time() < end:
                    stats = await cli_client.command(gone, {"cmd": "get_rec_stats"})
                    if float(stats.get("statFramesWritten", 0)) >= 1:
                        break
                    await asyncio.sleep(0.2)
                check(float(stats.get("statFramesWritten", 0)) >= 1, f"the first recording takes frames: {stats}")
                start = os.path.getsize(log_path)
                await gone.send(json.dumps({"cmd": "stop_writing"}))
                for _ in range(pairs - 1):
                    await gone.send(json.dumps(recording))
                    await gone.send(json.dumps({"cmd": "stop_writing"}))
                await gone.close()

                async def log_shows(found, what, timeout=300):
                    end = time.time() + timeout
                    while time.time() < end:
                        lines = log_since(log_path, start).splitlines()
                        if found(lines):
                            return lines
                        await asyncio.sleep(0.1)
                    raise TimeoutError(f"the server's log shows no {what} within {timeout} s")

                await log_shows(lambda lines: "disconnected" in lines, "departure")
                # Turns pass: each status of the other client comes after a turn of the departed queue, which takes
                # a command in it unless a job of its own runs. Then the other client asks to record. A
                # start_writing during a recording gets no reply; the status after it then comes first, and the
                # client asks again.
                for _ in range(2 * pairs):
                    await cli_client.command(ws, {"cmd": "status"}, wait=300)
                accepted = None
                attempt = 0
                end = time.time() + 300
                while time.time() < end:
                    prefix = f"mine{attempt}"
                    attempt += 1
                    await ws.send(json.dumps({"cmd": "start_writing", "path": rec, "prefix": prefix,
                                              "video_codec": "h264"}))
                    await ws.send(json.dumps({"cmd": "status"}))
                    reply = json.loads(await asyncio.wait_for(ws.recv(), timeout=300))
                    if reply.get("cmd") == "start_writing":
                        check(reply.get("prefix") == prefix, f"the reply names the recording asked for: {reply}")
                        status = json.loads(await asyncio.wait_for(ws.recv(), timeout=300))
                        check(status.get("cmd") == "status", f"the status follows: {status}")
                        accepted = prefix
                        break
                    check(reply.get("cmd") == "status", f"a refused start_writing gets no reply: {reply}")
                    await asyncio.sleep(0.1)
                check(accepted is not None, "the other client's start_writing is taken within 300 s")
                if accepted is None:
                    return
                asked_line = f'"prefix": "{accepted}"'
                own_file = f"/{accepted}_"
                lines = await log_shows(lambda lines: any("ffmpeg open" in l and own_file in l for l in lines),
                                        "file of the other client's recording")
                asked = next(i for i, l in enumerate(lines) if asked_line in l)
                own = next(i for i, l in enumerate(lines) if "ffmpeg open" in l and own_file in l)
                ahead = sum(1 for l in lines[asked:own] if "ffmpeg open" in l and "/gone_" in l)
                check(ahead <= 1, f"at most one recording of the departed client ran before the other client's: "
                                  f"{ahead}")
                lines = await log_shows(lambda lines: sum(l.strip() == "stop writing" for l in lines) >= pairs,
                                        f"{pairs} stops")
                print(f"departed recordings: {ahead} of the departed client's recordings before the other "
                      f"client's (asked {attempt} times); its {pairs} stops ran")
                await ws.close()
            asyncio.run(run())
        finally:
            problem = cli_client.stop_server(proc, log_path)
            check(not problem, problem)


# ---------------------------------------------------------------- by hand

def by_hand(args):
    async def run():
        ws = await connect(args.port)
        latencies = []
        stop = asyncio.Event()
        poller = asyncio.create_task(poll_status(ws, stop, latencies))
        rss = [rss_kb(args.pid)] if args.pid else []
        for r in range(args.rounds):
            t0 = time.time()
            await crowd(args.port, args.clients, args.commands, args.pad)
            if args.pid:
                rss.append(rss_kb(args.pid))
            print(f"round {r + 1}: {time.time() - t0:.1f} s, slowest status so far {max(latencies):.3f} s"
                  + (f", memory {rss[-1]} kB" if rss else ""), flush=True)
        # The tail: the server finishes what the crowds left.
        await asyncio.sleep(10)
        stop.set()
        await poller
        if args.pid:
            rss.append(rss_kb(args.pid))
        lat = sorted(latencies)
        print(f"{len(lat)} status replies: median {lat[len(lat) // 2]:.3f} s, 95% {lat[int(len(lat) * 0.95)]:.3f} s, "
              f"slowest {lat[-1]:.3f} s" + (f"; memory {rss[0]} kB before, {max(rss)} kB at most, {rss[-1]} kB after"
                                             if rss else ""))
    asyncio.run(run())


def main():
    if len(sys.argv) == 2 and not sys.argv[1].startswith("-"):
        cli = os.path.abspath(sys.argv[1])
        departed_commands_case(cli)
        crowds_case(cli)
        departed_recordings_case(cli)
        print(f"{0 if failures else 1} passed, {len(failures)} failed")
        return 1 if failures else 0
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=1233)
    p.add_argument("--pid", type=int, default=0)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--clients", type=int, default=40)
    p.add_argument("--commands", type=int, default=250)
    p.add_argument("--pad", type=int, default=1024)
    by_hand(p.parse_args())
    return 0


if __name__ == "__main__":
    sys.exit(main())
