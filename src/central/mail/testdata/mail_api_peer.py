#!/usr/bin/python3
"""A stand-in for the mail-delivery API, for tests.

Listens on 127.0.0.1 port 0 and prints "PORT <n>" once ready. Every request except the
control ones is recorded and answered from the script the test set last (one answer per
request, in order; once the script runs out, 200 with a small JSON id).

Control requests:
  PUT /_script    body: JSON list of {"status": int, "body": str, "stall": bool, "drop": bool,
                  "hold": bool, "cut": str}
                  hold: the answer waits for POST /_release; cut: the answer's status line and
                  header block go out whole, its body is broken: "length" (fewer bytes than the
                  Content-Length says, then the connection closes), "chunked" (a chunk cut short,
                  then the connection closes) or "silence" (a Content-Length and then nothing,
                  the connection held open until the peer stops)
  POST /_release  lets every held answer go, and those of later held steps
  GET /_requests  the recorded requests: [{"method", "path", "headers": [[name, value]...],
                  "body", "peer"}]
  POST /_reset    forgets the script and the records
Ends by itself when its standard input closes (the test process went away).
"""
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
script = []
records = []
stop = threading.Event()
release = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _answer(self, status, body=b"", ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _control(self, body):
        global script, records
        if self.command == "PUT" and self.path == "/_script":
            with lock:
                script = json.loads(body)
            self._answer(204)
            return True
        if self.command == "GET" and self.path == "/_requests":
            with lock:
                out = json.dumps(records).encode()
            self._answer(200, out)
            return True
        if self.command == "POST" and self.path == "/_release":
            release.set()
            self._answer(204)
            return True
        if self.command == "POST" and self.path == "/_reset":
            with lock:
                script, records = [], []
            release.clear()
            self._answer(204)
            return True
        return False

    def _serve(self):
        body = self._body()
        if self.path.startswith("/_"):
            if self._control(body):
                return
        with lock:
            records.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "peer": "%s:%d" % self.client_address[:2],
            })
            step = script.pop(0) if script else {"status": 200, "body": '{"id":"peer-1"}'}
        if step.get("stall"):
            stop.wait(10)
        if step.get("hold"):
            while not release.wait(0.05) and not stop.is_set():
                pass
        cut = step.get("cut")
        if cut:
            self._cut(step.get("status", 200), step.get("body", "").encode(), cut)
            return
        if step.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self._answer(step.get("status", 200), step.get("body", "").encode())

    def _cut(self, status, body, how):
        self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if how == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body) + 100))
        self.end_headers()
        if how == "length":
            self.wfile.write(body)
        elif how == "chunked":
            self.wfile.write(b"%x\r\n" % (len(body) + 100) + body)
        self.wfile.flush()
        if how == "silence":
            stop.wait()
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = _serve


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # Dropped and timed-out connections are part of the script; their errors are expected.
    server.handle_error = lambda request, client_address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    stop.set()
    server.shutdown()


if __name__ == "__main__":
    main()
