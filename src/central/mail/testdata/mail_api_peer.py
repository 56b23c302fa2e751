#!/usr/bin/python3
"""A stand-in for the mail-delivery API, for tests.

Listens on 127.0.0.1 port 0 and prints "PORT <n>" once ready. Every request except the
control ones is recorded and answered from the script the test set last (one answer per
request, in order; once the script runs out, 200 with a small JSON id).

Control requests:
  PUT /_script    body: JSON list of {"status": int, "body": str, "stall": bool, "drop": bool}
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
        if self.command == "POST" and self.path == "/_reset":
            with lock:
                script, records = [], []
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
        if step.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self._answer(step.get("status", 200), step.get("body", "").encode())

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
