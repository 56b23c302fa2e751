"""An enrolled node of another make that serves browser sessions over /v1/node. Built on
Debian's python3-websockets, python3-cbor2 and python3-cryptography only.

  session_node.py PORT NODE_ID KEY_NUMBER [small]

"small" sets a 4 KiB receive buffer before connecting, so that a paused node soon stops the
relay's writes. Authenticates, then prints one JSON event per line and obeys one JSON command
per line on standard input; exits at the end of input.

Events: auth_ok; session_open {sid, device_id}; frame {type, sid, len, hex (up to 256 payload
bytes)}; session_closed {sid, code}; control {t}; closed {code, reason} once the connection ends.
Commands ({"op": ...}):
  send {type, sid, payload}       a node frame (hex sid and payload)
  stream {sid, count}             `count` DATA frames whose payloads are their 4-byte sequence
                                  numbers, then CLOSE {"code": "normal", "reason": "done"}
  flood {sid, count, size}        `count` DATA frames of `size` payload bytes
  numbered {sid, count, size}     the same, each payload starting with its 4-byte sequence number
  session_closed {sid, code}      the control message
  pause | resume                  stops or restarts reading the socket
  close                           the closing handshake, 1000 "bye"
  sync                            answers {"event": "sync"}
Sids and payloads are hexadecimal."""
import asyncio
import base64
import datetime
import hashlib
import json
import socket
import sys

import cbor2
import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

PORT, NODE_ID, KEY_NUMBER = int(sys.argv[1]), sys.argv[2], sys.argv[3]
SMALL = sys.argv[4:] == ["small"]
CONTROL, DATA, CLOSE = 0x10, 3, 4


def emit(event):
    print(json.dumps(event), flush=True)


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def control(msg):
    return bytes([CONTROL]) + cbor2.dumps(msg, canonical=True)


def sign(payload):
    seed = hashlib.sha256(f"brimoth test key {KEY_NUMBER}".encode()).digest()
    key = Ed25519PrivateKey.from_private_bytes(seed)
    canonical = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return key.sign(b"brimoth-sig-v1\nnode-auth\n" + canonical.encode())


async def authenticate(ws):
    challenge = cbor2.loads((await ws.recv())[1:])
    nonce, ts = challenge["nonce"], challenge["server_time"]
    payload = {
        "node_id": NODE_ID,
        "nonce": b64url(nonce),
        "ts": datetime.datetime.fromtimestamp(ts // 1000, datetime.timezone.utc)
        .strftime("%Y-%m-%dT%H:%M:%SZ"),
    }
    await ws.send(control({"t": "auth", "node_id": NODE_ID, "ts": ts, "nonce": nonce,
                           "proto": 1, "version": "1.2.3", "sig": sign(payload)}))
    answer = cbor2.loads((await ws.recv())[1:])
    assert answer["t"] == "auth_ok", answer


async def read(ws):
    try:
        async for frame in ws:
            if frame[0] == CONTROL:
                msg = cbor2.loads(frame[1:])
                if msg["t"] == "session_open":
                    emit({"event": "session_open", "sid": msg["sid"].hex(),
                          "device_id": msg["device_id"]})
                elif msg["t"] == "session_closed":
                    emit({"event": "session_closed", "sid": msg["sid"].hex(),
                          "code": msg["code"]})
                elif msg["t"] != "trust_append":
                    emit({"event": "control", "t": msg["t"]})
                continue
            payload = frame[17:]
            event = {"event": "frame", "type": frame[0], "sid": frame[1:17].hex(),
                     "len": len(payload)}
            if len(payload) <= 256:
                event["hex"] = payload.hex()
            emit(event)
    except websockets.ConnectionClosed:
        pass
    emit({"event": "closed", "code": ws.close_code, "reason": ws.close_reason})


async def obey(ws, c):
    op = c["op"]
    if op == "send":
        await ws.send(bytes([c["type"]]) + bytes.fromhex(c["sid"]) + bytes.fromhex(c["payload"]))
    elif op == "stream":
        sid = bytes.fromhex(c["sid"])
        for i in range(c["count"]):
            await ws.send(bytes([DATA]) + sid + i.to_bytes(4, "big"))
        await ws.send(bytes([CLOSE]) + sid +
                      cbor2.dumps({"code": "normal", "reason": "done"}, canonical=True))
    elif op == "flood":
        frame = bytes([DATA]) + bytes.fromhex(c["sid"]) + b"n" * c["size"]
        for _ in range(c["count"]):
            await ws.send(frame)
    elif op == "numbered":
        sid = bytes.fromhex(c["sid"])
        for i in range(c["count"]):
            await ws.send(bytes([DATA]) + sid + i.to_bytes(4, "big") + b"n" * (c["size"] - 4))
    elif op == "session_closed":
        await ws.send(control({"t": "session_closed", "sid": bytes.fromhex(c["sid"]),
                               "code": c["code"]}))
    elif op == "pause":
        ws.transport.pause_reading()
    elif op == "resume":
        ws.transport.resume_reading()
    elif op == "close":
        await ws.close(1000, "bye")
    elif op == "sync":
        emit({"event": "sync"})


async def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if SMALL:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", PORT))
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/v1/node", sock=sock,
                                  subprotocols=["brimoth-node-v1"], max_size=None,
                                  max_queue=None, ping_interval=None) as ws:
        await authenticate(ws)
        emit({"event": "auth_ok"})
        reader = asyncio.create_task(read(ws))
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                break
            if line.strip():
                try:
                    await obey(ws, json.loads(line))
                except websockets.ConnectionClosed:
                    pass
        reader.cancel()


asyncio.run(main())
