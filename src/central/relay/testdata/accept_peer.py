"""A WebSocket peer of another make on the relay's accept path: subprotocol choice, the Origin
check, the 70000-byte read limit and the close code and reason. Exits non-zero on the first
check that fails; argv[1] is the server's port on 127.0.0.1."""
import asyncio
import sys

import websockets

PORT = int(sys.argv[1])
BASE = f"ws://127.0.0.1:{PORT}"


async def refused(path, **kwargs):
    try:
        ws = await websockets.connect(BASE + path, **kwargs)
    except websockets.InvalidStatusCode as e:
        return e.status_code
    await ws.close()
    return 101


async def main():
    async with websockets.connect(BASE + "/echo", subprotocols=["other", "brimoth-node-v1"]) as ws:
        assert ws.subprotocol == "brimoth-node-v1", ws.subprotocol
        await ws.send(b"x" * 70000)
        got = await ws.recv()
        assert len(got) == 70000, len(got)
        await ws.send(b"y" * 70001)
        try:
            await ws.recv()
            raise AssertionError("a 70001-byte message was read")
        except websockets.ConnectionClosed as e:
            assert e.code == 1009, e.code

    for offered in (None, ["other"]):
        async with websockets.connect(BASE + "/echo", subprotocols=offered) as ws:
            assert ws.subprotocol is None, (offered, ws.subprotocol)
            await ws.send(b"ping")
            assert await ws.recv() == b"ping"

    assert await refused("/echo", origin="https://evil.test") == 403
    assert await refused("/echo", origin="null") == 403
    assert await refused("/echo", origin=f"HTTP://127.0.0.1:{PORT}") == 101
    assert await refused("/echo", origin=f"http://127.0.0.1:{PORT + 1}") == 403

    async with websockets.connect(BASE + "/close") as ws:
        try:
            await ws.recv()
            raise AssertionError("a message came instead of the close")
        except websockets.ConnectionClosed as e:
            assert (e.code, e.reason) == (4003, "custom reason"), (e.code, e.reason)

    assert await refused("/closed-relay") == 503


asyncio.run(main())
print("accept peer: all checks passed")
