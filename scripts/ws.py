#!/usr/bin/python3
"""ws.py - sends one JSON command to a running quorvex_cli and prints the replies.

usage: scripts/ws.py [--url ws://127.0.0.1:1233] [--timeout SECONDS] [--wait SECONDS] [--save FILE] COMMAND [KEY=VALUE ...]
  COMMAND is the "cmd" member ("enumerate_cameras", "get_image", "start_writing", ...);
  KEY=VALUE pairs become further members (numbers and true/false are sent as JSON values, except
  for the members the server reads as text: path, prefix, video_codec, url, recordOutPath, ffmpeg_cmd
  and roi, which are always sent as text, so that prefix=2024 names the files "2024...").
  --save FILE writes the JPEG of a "get_image" reply.
  The first reply is awaited up to --timeout seconds (default 10; commands the server does not
  answer end there), further replies up to --wait seconds each (default 2).
"""
import argparse
import asyncio
import base64
import json
import sys

import websockets


# Members the server takes as text only: a number there would arrive as an empty text.
TEXT_MEMBERS = {"path", "prefix", "video_codec", "url", "recordOutPath", "ffmpeg_cmd", "roi"}


def value(key, text):
    if key in TEXT_MEMBERS:
        return text
    try:
        return json.loads(text)
    except ValueError:
        return text


async def run(args):
    request = {"cmd": args.command}
    for pair in args.members:
        key, _, text = pair.partition("=")
        request[key] = value(key, text)
    try:
        ws = await websockets.connect(args.url, max_size=None)
    except (OSError, websockets.exceptions.InvalidURI, websockets.exceptions.InvalidHandshake) as e:
        print(f"ws.py: cannot connect to {args.url}: {e}", file=sys.stderr)
        return 1
    try:
        await ws.send(json.dumps(request))
        try:
            wait = args.timeout
            while True:
                reply = await asyncio.wait_for(ws.recv(), timeout=wait)
                wait = args.wait
                try:
                    obj = json.loads(reply)
                except ValueError:
                    print(reply)
                    continue
                if args.save and obj.get("cmd") == "get_image" and "parameter" in obj:
                    with open(args.save, "wb") as f:
                        f.write(base64.b64decode(obj["parameter"]))
                    obj["parameter"] = f"<{len(obj['parameter'])} Base64 characters, saved to {args.save}>"
                print(json.dumps(obj, indent=4, sort_keys=True))
        except asyncio.TimeoutError:
            pass
        except websockets.exceptions.ConnectionClosed as e:
            print(f"ws.py: the server closed the connection: {e}", file=sys.stderr)
            return 1
    finally:
        await ws.close()
    return 0


def main():
    p = argparse.ArgumentParser(description="Send one command to quorvex_cli.")
    p.add_argument("--url", default="ws://127.0.0.1:1233")
    p.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for the first reply")
    p.add_argument("--wait", type=float, default=2.0, help="seconds to wait for further replies")
    p.add_argument("--save", help="file for the JPEG of a get_image reply")
    p.add_argument("command")
    p.add_argument("members", nargs="*")
    return asyncio.run(run(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
