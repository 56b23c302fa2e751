// Browsers of another make on the relay's session socket, over the pinned npm `ws`.
//
//   node browser.mjs BASE_URL
//
// Reads one JSON command per line on standard input and prints one JSON event per line, in the
// order they happen across all of its sockets. Ends its sockets and exits at the end of input.
//
// Commands ({"op": ...}):
//   open     {"sockets": [{"id", "ticket"}]}  opens them all in the same turn of the event loop
//   send     {"id", "frames": [hex]}          binary messages, or {"text": "..."} for a text one
//   flood    {"id", "type", "size", "count"}  `count` frames of `size` payload bytes, in one go
//   pause | resume {"id"}                     stops or restarts reading the socket
//   terminate {"id"}                          drops the connection without a closing handshake
//   sync                                      answers {"event": "sync"}
// Events: open {id, protocol}; refused {id, status}; frame {id, type, len, hex (up to 256
// payload bytes), map (CLOSE and RELAY_ERR payloads as [key, value] pairs in wire order)};
// close {id, code, reason}; error {id, message}.
import { createInterface } from "node:readline";
import WebSocket from "ws";

const base = process.argv[2];
const sockets = new Map();

function emit(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

// The text-keyed, text-valued CBOR maps of CLOSE and RELAY_ERR payloads, read independently of
// the relay's encoder; anything else is reported as unreadable.
function readTextMap(buf) {
  let at = 0;
  const head = () => {
    const b = buf[at++];
    const major = b >> 5;
    let n = b & 0x1f;
    if (n === 24) n = buf[at++];
    else if (n === 25) n = buf.readUInt16BE((at += 2) - 2);
    else if (n > 25) throw new Error("unsupported length");
    return [major, n];
  };
  const text = () => {
    const [major, n] = head();
    if (major !== 3) throw new Error("not a text");
    const s = buf.toString("utf8", at, at + n);
    at += n;
    return s;
  };
  try {
    const [major, n] = head();
    if (major !== 5) throw new Error("not a map");
    const pairs = [];
    for (let i = 0; i < n; i++) pairs.push([text(), text()]);
    if (at !== buf.length) throw new Error("trailing bytes");
    return pairs;
  } catch (e) {
    return "unreadable: " + e.message;
  }
}

function open(id, ticket) {
  const ws = new WebSocket(`${base}/v1/session?ticket=${encodeURIComponent(ticket)}`,
                           "brimoth-session-v1", { perMessageDeflate: false });
  sockets.set(id, ws);
  ws.on("open", () => emit({ id, event: "open", protocol: ws.protocol }));
  ws.on("unexpected-response", (req, res) => {
    emit({ id, event: "refused", status: res.statusCode });
    req.destroy();
  });
  ws.on("message", (data, isBinary) => {
    if (!isBinary) return emit({ id, event: "text", len: data.length });
    const payload = data.subarray(1);
    const ev = { id, event: "frame", type: data[0], len: payload.length };
    if (payload.length <= 256) ev.hex = payload.toString("hex");
    if (data[0] === 4 || data[0] === 5) ev.map = readTextMap(payload);
    emit(ev);
  });
  ws.on("close", (code, reason) => {
    emit({ id, event: "close", code, reason: reason.toString() });
    sockets.delete(id);
  });
  ws.on("error", (e) => emit({ id, event: "error", message: e.message }));
}

function frame(type, payload) {
  return Buffer.concat([Buffer.from([type]), payload]);
}

const commands = {
  open: (c) => c.sockets.forEach((s) => open(s.id, s.ticket)),
  send: (c) => {
    const ws = sockets.get(c.id);
    if (c.text !== undefined) return ws.send(c.text);
    for (const hex of c.frames) ws.send(Buffer.from(hex, "hex"), { binary: true });
  },
  flood: (c) => {
    const ws = sockets.get(c.id);
    const payload = Buffer.alloc(c.size, 0x61);
    for (let i = 0; i < c.count && ws.readyState === WebSocket.OPEN; i++) {
      ws.send(frame(c.type, payload), { binary: true });
    }
  },
  pause: (c) => sockets.get(c.id).pause(),
  resume: (c) => sockets.get(c.id).resume(),
  terminate: (c) => sockets.get(c.id).terminate(),
  sync: () => emit({ event: "sync" }),
};

const input = createInterface({ input: process.stdin });
input.on("line", (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  try {
    commands[c.op](c);
  } catch (e) {
    emit({ id: c.id, event: "error", message: `${c.op}: ${e.message}` });
  }
});
input.on("close", () => {
  for (const ws of sockets.values()) ws.terminate();
  process.exit(0);
});
