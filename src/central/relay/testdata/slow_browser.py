"""A browser of another make on /v1/session that reads only when told, over a small receive
buffer: what the relay sends it meanwhile stays in the relay's own queue. Built on Debian's
python3-websockets and python3-cbor2 only.

  slow_browser.py PORT TICKET [RCVBUF]

RCVBUF is the socket's receive buffer in bytes (default 4096; 0 leaves the system's).

Prints one JSON event per line: open {protocol} once the session socket is open (reading is
paused from then on); frame {type, len, seq (DATA: the first 4 payload bytes, big-endian),
map (RELAY_ERR and CLOSE payloads as [key, value] pairs in wire order)}; close {code, reason}
once the socket ends. Commands, one JSON object a line on standard input ({"op": ...}):
  read    starts reading, and goes on until the socket ends
  paced {min, max, seed}  the same, one message at a time, each followed by a pause of between
          min and max milliseconds (uniform, from the seeded generator)
Exits at the end of input."""
import asyncio
import json
import random
import socket
import sys

import cbor2
import websockets

PORT, TICKET = int(sys.argv[1]), sys.argv[2]
RCVBUF = int(sys.argv[3]) if len(sys.argv) > 3 else 4096
DATA, CLOSE, RELAY_ERR = 3, 4, 5


def emit(event):
    print(json.dumps(event), flush=True)


async def read(ws, pace=None):
    try:
        async for message in ws:
            if pace is not None:
                await asyncio.sleep(pace() / 1000)
            payload = message[1:]
            event = {"event": "frame", "type": message[0], "len": len(payload)}
            if message[0] == DATA and len(payload) >= 4:
                event["seq"] = int.from_bytes(payload[:4], "big")
            if message[0] in (CLOSE, RELAY_ERR):
                event["map"] = [[k, v] for k, v in cbor2.loads(payload).items()]
            emit(event)
    except websockets.ConnectionClosed:
        pass
    emit({"event": "close", "code": ws.close_code, "reason": ws.close_reason})


async def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if RCVBUF > 0:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
    sock.connect(("127.0.0.1", PORT))
    # One message held at most: the library stops reading the socket past it.
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/v1/session?ticket={TICKET}", sock=sock,
                                  subprotocols=["brimoth-session-v1"], max_size=None,
                                  max_queue=1, ping_interval=None) as ws:
        ws.transport.pause_reading()
        emit({"event": "open", "protocol": ws.subprotocol})
        loop = asyncio.get_running_loop()
        reader = None
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                break
            if not line.strip() or reader is not None:
                continue
            command = json.loads(line)
            pace = None
            if command["op"] == "paced":
                rng = random.Random(command["seed"])
                pace = lambda: rng.uniform(command["min"], command["max"])
            elif command["op"] != "read":
                continue
            ws.transport.resume_reading()
            reader = asyncio.create_task(read(ws, pace))
        if reader is not None:
            await reader


asyncio.run(main())
