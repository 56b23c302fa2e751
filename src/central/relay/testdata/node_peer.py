"""An enrolled node of another make: it answers the relay's challenge over /v1/node with a signed
auth, then receives its chain. Built on Debian's python3-websockets, python3-cbor2 and
python3-cryptography only.

  node_peer.py PORT NODE_ID KEY_NUMBER MODE

MODE is "ok" (authenticate, read the pushed entries, send a status and two trust fetches), or a
refusal case: "ts+N"/"ts-N" (shift ts by N ms from the challenge's server time), "badsig",
"nonce" (answer with another nonce), "silent" (answer nothing), "hold" (authenticate, then read
until the relay closes the connection and report how), or "stall" (authenticate, then
read nothing more, through a small receive buffer, until told "check" on standard input; then
drain and report how the connection ended). Prints one JSON line per step."""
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

PORT, NODE_ID, KEY_NUMBER, MODE = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
CONTROL = 0x10


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def control(msg):
    return bytes([CONTROL]) + cbor2.dumps(msg, canonical=True)


def decode(frame):
    assert frame[0] == CONTROL, frame[:1]
    return cbor2.loads(frame[1:])


def sign(payload):
    seed = hashlib.sha256(f"brimoth test key {KEY_NUMBER}".encode()).digest()
    key = Ed25519PrivateKey.from_private_bytes(seed)
    canonical = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return key.sign(b"brimoth-sig-v1\nnode-auth\n" + canonical.encode())


async def entries_until_quiet(ws, first_timeout=5.0):
    got, timeout = [], first_timeout
    while True:
        try:
            frame = await asyncio.wait_for(ws.recv(), timeout)
        except asyncio.TimeoutError:
            return got, False
        msg = decode(frame)
        assert msg["t"] == "trust_append", msg
        got.append(msg["entries"])
        timeout = 0.5


async def entries_until_count(ws, count, timeout=10.0):
    got = []
    while sum(len(b) for b in got) < count:
        try:
            frame = await asyncio.wait_for(ws.recv(), timeout)
        except asyncio.TimeoutError:
            break
        msg = decode(frame)
        assert msg["t"] == "trust_append", msg
        got.append(msg["entries"])
    return got


async def main():
    out = {}
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if MODE == "stall":
        # Set before connecting so the window the relay sees stays small.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", PORT))
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/v1/node", sock=sock,
                                  subprotocols=["brimoth-node-v1"]) as ws:
        out["subprotocol"] = ws.subprotocol
        challenge = decode(await ws.recv())
        assert challenge["t"] == "challenge" and challenge["proto"] == [1], challenge
        nonce, ts = challenge["nonce"], challenge["server_time"]
        if MODE.startswith("ts"):
            ts += int(MODE[2:])
        if MODE == "nonce":
            nonce = bytes(32)
        payload = {
            "node_id": NODE_ID,
            "nonce": b64url(nonce),
            "ts": datetime.datetime.fromtimestamp(ts // 1000, datetime.timezone.utc)
            .strftime("%Y-%m-%dT%H:%M:%SZ"),
        }
        signature = sign(payload)
        if MODE == "badsig":
            signature = sign(dict(payload, node_id="n_" + "a" * 26))
        if MODE != "silent":
            await ws.send(control({"t": "auth", "node_id": NODE_ID, "ts": ts, "nonce": nonce,
                                   "proto": 1, "version": "1.2.3", "sig": signature}))
        try:
            answer = decode(await ws.recv())
        except websockets.ConnectionClosed as e:
            out["result"] = f"closed:{e.code}:{e.reason}"
            print(json.dumps(out))
            return
        if answer["t"] == "auth_fail":
            out["result"] = "auth_fail:" + answer["code"]
            try:
                await ws.recv()
            except websockets.ConnectionClosed as e:
                out["closed"] = f"{e.code}:{e.reason}"
            print(json.dumps(out))
            return
        assert answer["t"] == "auth_ok", answer
        out["result"] = "auth_ok"
        out["trust_head"] = b64url(answer["trust_head"])
        out["central_addrs"] = answer["central_addrs"]
        if MODE == "hold":
            print(json.dumps(out), flush=True)
            try:
                while True:
                    await asyncio.wait_for(ws.recv(), 30)
            except websockets.ConnectionClosed as e:
                print(json.dumps({"ended": f"{e.code}:{e.reason}"}), flush=True)
            except asyncio.TimeoutError:
                print(json.dumps({"ended": "still open"}), flush=True)
            return
        if MODE == "stall":
            ws.transport.pause_reading()
            print(json.dumps(out), flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
            ws.transport.resume_reading()
            try:
                while True:
                    await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed as e:
                print(json.dumps({"stalled_closed": e.code}), flush=True)
            except asyncio.TimeoutError:
                print(json.dumps({"stalled_closed": "still open"}), flush=True)
            return
        batches, _ = await entries_until_quiet(ws, 1.0)
        out["pushed"] = [len(b) for b in batches]
        await ws.send(control({"t": "status", "version": "9.9.9", "clock_skew_ms": -7,
                               "restricted": True, "forked": False}))
        await ws.send(control({"t": "trust_fetch", "from_seq": 1}))
        batches, _ = await entries_until_quiet(ws)
        out["from_1"] = [len(b) for b in batches]
        await ws.send(control({"t": "trust_fetch", "from_seq": 1000}))
        batches, _ = await entries_until_quiet(ws)
        out["beyond"] = [len(b) for b in batches]
        # A frame for a session the relay does not know.
        await ws.send(bytes([3]) + bytes(range(16)) + b"data")
        answer = decode(await asyncio.wait_for(ws.recv(), 5))
        out["unknown_sid"] = [answer["t"], answer["code"], answer["sid"] == bytes(range(16))]
        # A push after an append made elsewhere.
        print(json.dumps(out), flush=True)
        line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        words = line.split()
        if words[:1] == ["expect-push"]:
            if len(words) > 1:
                batches = await entries_until_count(ws, int(words[1]))
            else:
                batches, _ = await entries_until_quiet(ws)
            print(json.dumps({"pushed_after_append": [len(b) for b in batches],
                              "seqs": [json.loads(e)["seq"] for b in batches for e in b]}),
                  flush=True)


asyncio.run(main())
