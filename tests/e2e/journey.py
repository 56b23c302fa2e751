#!/usr/bin/python3
"""The whole journey through the real brimoth-central executable, with outside peers.

Usage: journey.py SERVER_BINARY SOURCE_DIR

Starts the OpenID provider and the mail API peer on 127.0.0.1 port 0, creates a database in
the cluster named by BRIMOTH_TEST_DATABASE_URL, migrates it with the operator command, starts
the server as a child configured only by its environment and secret files of mode 0600, and
walks the journey over HTTP and WebSocket, playing the browsers, the node and the operator's
commands itself. Throughout it checks that every line the server writes to standard
error is a JSON record, that no secret appears in a log line or an answer, and that no answer is
a 500. Exits 0 when every step passed; a peer that cannot start is a failure, never a skip.
"""
import base64
import ctypes
import hashlib
import http.client
import json
import os
import queue
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import asyncio
import cbor2
import websockets

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# Generous: the machine may be loaded, and every wait ends on an event well before this.
WAIT = 60.0
PG_BIN = "/usr/lib/postgresql/15/bin"
# The console's public origin. The server listens on plain HTTP behind it, as it would behind
# a TLS-terminating proxy; the test plays the browser and sends what the browser would send.
CONSOLE = "https://console.e2e.test"
GOOGLE_CLIENT_ID = "e2e-google-client"
GITHUB_CLIENT_ID = "e2e-github-client"
USER_EMAIL = "ada@example.com"
MAIL_FROM = "brimoth e2e <no-reply@e2e.test>"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def canonical(value):
    # The canonical JSON of the signed values: sorted ASCII member names, no spaces, integers
    # only, strings as JSON writes them with UTF-8 left as it is.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class Key:
    """An Ed25519 key the test holds, as the console and the node agent hold theirs."""

    def __init__(self):
        self.private = Ed25519PrivateKey.generate()
        raw = self.private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.public = b64u(raw)
        digest = base64.b32encode(hashlib.sha256(raw).digest()).decode().lower()
        self.device_id = "d_" + digest[:26]
        self.node_id = "n_" + digest[:26]
        self.x25519 = b64u(X25519PrivateKey.generate().public_key().public_bytes(
            Encoding.Raw, PublicFormat.Raw))

    def sign(self, purpose, payload):
        framed = "brimoth-sig-v1\n" + purpose + "\n" + canonical(
            {k: v for k, v in payload.items() if k != "sig"})
        return b64u(self.private.sign(framed.encode()))


def entry_hash(entry):
    return b64u(hashlib.sha256(canonical(entry).encode()).digest())


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def die_with_parent():
    # A child left behind by a killed test would hold its port and database forever.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Peer:
    """A child process that announces itself with its first line on standard output."""

    def __init__(self, name, argv, cwd=None):
        self.name = name
        try:
            self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, bufsize=1, preexec_fn=die_with_parent)
        except OSError as e:
            raise Failure("%s cannot start: %s" % (name, e))
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self):
        try:
            line = self.lines.get(timeout=WAIT)
        except queue.Empty:
            line = None
        if line is None:
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            raise Failure("%s did not answer: %s" % (self.name, err.strip()))
        return line

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class Server:
    """The brimoth-central child; its standard error is read line by line as JSON records."""

    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=die_with_parent)
        self.cv = threading.Condition()
        self.records = []
        self.raw = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._drain_stdout, daemon=True).start()

    def _drain_stdout(self):
        for _ in self.proc.stdout:
            pass

    def _read(self):
        for line in self.proc.stderr:
            text = line.decode("utf-8", "replace").rstrip("\n")
            try:
                rec = json.loads(text)
                if not isinstance(rec, dict):
                    rec = None
            except ValueError:
                rec = None
            with self.cv:
                self.raw.append(text)
                self.records.append(rec)
                self.cv.notify_all()
        with self.cv:
            self.raw.append(None)
            self.cv.notify_all()

    def wait_record(self, pred, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cv:
            seen = 0
            while True:
                for rec in self.records[seen:]:
                    if rec is not None and pred(rec):
                        return rec
                seen = len(self.records)
                if self.raw and self.raw[-1] is None:
                    raise Failure("server ended before %s" % what)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("no log record for %s" % what)
                self.cv.wait(left)

    def lines(self):
        with self.cv:
            return [t for t in self.raw if t is not None]


class NodeAgent:
    """The enrolled node's control connection, on an event loop of its own."""

    CONTROL = 0x10

    def __init__(self, host, port, key):
        self.url = "ws://%s:%d/v1/node" % (host, port)
        self.key = key
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.ws = None
        self.entries = []

    def call(self, coro):
        try:
            return asyncio.run_coroutine_threadsafe(coro, self.loop).result(WAIT + 5)
        except (asyncio.TimeoutError, TimeoutError, websockets.WebSocketException) as e:
            raise Failure("node connection: %r" % e)

    def frame(self, msg):
        return bytes([self.CONTROL]) + cbor2.dumps(msg, canonical=True)

    async def recv(self):
        raw = await asyncio.wait_for(self.ws.recv(), WAIT)
        check(isinstance(raw, bytes) and raw[:1] == bytes([self.CONTROL]), "node frame: %r" % raw[:8])
        return cbor2.loads(raw[1:])

    async def _connect(self):
        self.ws = await websockets.connect(self.url, subprotocols=["brimoth-node-v1"],
                                           open_timeout=WAIT)
        challenge = await self.recv()
        check(challenge["t"] == "challenge", "node challenge: %r" % challenge)
        ts = challenge["server_time"]
        payload = {"node_id": self.key.node_id, "nonce": b64u(challenge["nonce"]),
                   "ts": rfc3339(ts // 1000)}
        sig = base64.urlsafe_b64decode(self.key.sign("node-auth", payload) + "==")
        await self.ws.send(self.frame({"t": "auth", "node_id": self.key.node_id, "ts": ts,
                                       "nonce": challenge["nonce"], "proto": 1,
                                       "version": "1.0.0", "sig": sig}))
        return await self.recv()

    async def _attempt(self):
        try:
            return await self._connect(), None
        except websockets.ConnectionClosed as e:
            return None, e.rcvd

    def attempt(self):
        """One connection and authentication: (the answer, None), or (None, the close frame
        the server ended it with)."""
        self.entries = []
        return self.call(self._attempt())

    def connect(self):
        answer, closed = self.attempt()
        check(answer is not None, "node connection closed before an answer: %r" % closed)
        return answer

    async def _closed(self):
        while True:
            try:
                await asyncio.wait_for(self.ws.recv(), WAIT)
            except websockets.ConnectionClosed as e:
                return e.rcvd

    def closed(self):
        """Waits until the server ends the connection; gives its close frame."""
        return self.call(self._closed())

    async def _entries_until(self, count):
        while len(self.entries) < count:
            msg = await self.recv()
            if msg["t"] == "trust_append":
                self.entries.extend(msg["entries"])
        return self.entries

    def fetch(self, from_seq):
        self.call(self.ws.send(self.frame({"t": "trust_fetch", "from_seq": from_seq})))

    def entries_until(self, count):
        """Waits until the node holds `count` entries of its chain."""
        return self.call(self._entries_until(count))

    def close(self):
        if self.ws is not None:
            try:
                self.call(self.ws.close())
            except Exception:  # noqa: BLE001 - the server may be gone already
                pass
        self.loop.call_soon_threadsafe(self.loop.stop)


def msg_of(rec):
    return rec.get("msg", rec.get("message", ""))


class Journey:
    def __init__(self, binary, source):
        self.binary = binary
        self.source = source
        self.secrets = []  # every secret value; none may appear in a log line or answer
        self.peers = []
        self.server = None
        self.cookies = {}

    # ---- plumbing -------------------------------------------------------------------------

    def secret(self, value):
        self.secrets.append(value)
        return value

    def request(self, method, target, body=None, headers=None, browser=True, jar=None):
        """One request as a browser (its cookie jar, the console's origin) or a bare client."""
        jar = self.cookies if jar is None else jar
        h = {"Host": "console.e2e.test"}
        if body is not None:
            body = body if isinstance(body, (bytes, str)) else json.dumps(body)
            if isinstance(body, str):
                body = body.encode()
            h["Content-Type"] = "application/json"
        if browser:
            if jar:
                h["Cookie"] = "; ".join("%s=%s" % kv for kv in jar.items())
            if method not in ("GET", "HEAD"):
                h["Origin"] = CONSOLE
        h.update(headers or {})
        conn = http.client.HTTPConnection(self.host, self.port, timeout=WAIT)
        try:
            conn.request(method, target, body=body, headers=h)
            resp = conn.getresponse()
            data = resp.read().decode("utf-8", "replace")
        finally:
            conn.close()
        # An answer may carry the secret it hands out (a poll secret, a token), never one the
        # test learnt before.
        self.check_no_secret(data, "the answer to %s %s" % (method, target.split("?", 1)[0]))
        check(resp.status < 500, "%s %s answered %d: %s" % (method, target, resp.status, data))
        if browser:
            for name, value in resp.getheaders():
                if name.lower() != "set-cookie":
                    continue
                pair = value.split(";", 1)[0]
                k, _, v = pair.partition("=")
                if "max-age=-1" in value.lower() or "max-age=0" in value.lower() or v == "":
                    jar.pop(k.strip(), None)
                else:
                    jar[k.strip()] = v.strip()
                    self.secret(v.strip())
        return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), data

    def json_request(self, method, target, body=None, want=200, **kw):
        status, headers, data = self.request(method, target, body, **kw)
        check(status == want, "%s %s: want %d, got %d: %s" % (method, target, want, status, data))
        return json.loads(data) if data.strip() else None

    def poll_paced(self, target, body):
        """A poll as a polling client makes it: after a "slow_down", again once the wait it was
        given has passed."""
        deadline = time.monotonic() + WAIT
        while True:
            status, headers, data = self.request("POST", target, body, browser=False)
            if status != 429:
                break
            check("slow_down" in data and time.monotonic() < deadline,
                  "%s: %d %s" % (target, status, data))
            time.sleep(int(headers.get("retry-after", "1")))
        check(status == 200, "%s: want 200, got %d: %s" % (target, status, data))
        return json.loads(data)

    def start_peers(self):
        provider_dir = os.path.join(self.source, "src/central/auth/testing/oidc-provider")
        check(os.path.exists(os.path.join(provider_dir, "node_modules/oauth2-mock-server")),
              "OpenID provider package not installed in %s (scripts/setup)" % provider_dir)
        google_secret = self.secret("gsec-" + secrets.token_hex(16))
        self.provider = Peer("OpenID provider", ["node", "provider.mjs", GOOGLE_CLIENT_ID,
                                                 google_secret], cwd=provider_dir)
        self.peers.append(self.provider)
        self.issuer = json.loads(self.provider.line())["issuer"]
        self.google_secret = google_secret

        mail_peer = os.path.join(self.source, "src/central/mail/testdata/mail_api_peer.py")
        self.mail = Peer("mail API peer", [sys.executable, mail_peer])
        self.peers.append(self.mail)
        first = self.mail.line()
        check(first.startswith("PORT "), "mail API peer: " + first)
        self.mail_port = int(first.split()[1])

    def mail_requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.mail_port, timeout=WAIT)
        try:
            conn.request("GET", "/_requests")
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def wait_mail(self, pred, what):
        # Polled: the peer has no way to push, and the outbox worker runs on its own schedule.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for r in self.mail_requests():
                if pred(r):
                    return r
            time.sleep(0.2)
        raise Failure("no mail for %s" % what)

    def make_database(self):
        base = os.environ.get("BRIMOTH_TEST_DATABASE_URL", "")
        check(base, "BRIMOTH_TEST_DATABASE_URL is not set (scripts/test sets it)")
        name = "e2e_" + secrets.token_hex(6)
        out = subprocess.run([os.path.join(PG_BIN, "psql"), base, "-v", "ON_ERROR_STOP=1", "-qc",
                              "CREATE DATABASE %s" % name], capture_output=True, text=True)
        check(out.returncode == 0, "create database: " + out.stderr)
        parts = urllib.parse.urlsplit(base)
        self.db_url = "%s://%s/%s%s" % (parts.scheme, parts.netloc, name,
                                        "?" + parts.query if parts.query else "")
        self.db_base, self.db_name = base, name

    def drop_database(self):
        if getattr(self, "db_name", None):
            subprocess.run([os.path.join(PG_BIN, "psql"), self.db_base, "-qc",
                            "DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.db_name],
                           capture_output=True)

    def sql(self, query):
        out = subprocess.run([os.path.join(PG_BIN, "psql"), self.db_url, "-v", "ON_ERROR_STOP=1",
                              "-qAtc", query], capture_output=True, text=True)
        check(out.returncode == 0, "sql %r: %s" % (query, out.stderr))
        return out.stdout.strip()

    def write_secret(self, name, value):
        path = os.path.join(self.dir, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(value)
        return path

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMOTH_")}
        session_key = self.secret(secrets.token_hex(16))
        github_secret = self.secret("ghsec-" + secrets.token_hex(16))
        mail_key = self.mail_key = self.secret("re_" + secrets.token_hex(16))
        self.secret(self.db_url)
        mail_base = "http://127.0.0.1:%d" % self.mail_port
        env.update({
            "BRIMOTH_CENTRAL_LISTEN": "127.0.0.1:0",
            "BRIMOTH_CENTRAL_PUBLIC_CONSOLE": CONSOLE,
            "BRIMOTH_CENTRAL_PUBLIC_RELAY": "wss://relay.e2e.test",
            "BRIMOTH_CENTRAL_DB_URL_FILE": self.write_secret("db-url", self.db_url),
            "BRIMOTH_CENTRAL_SESSION_KEY_FILE": self.write_secret("session-key", session_key),
            "BRIMOTH_CENTRAL_GOOGLE_CLIENT_ID": GOOGLE_CLIENT_ID,
            "BRIMOTH_CENTRAL_GOOGLE_SECRET_FILE": self.write_secret("google", self.google_secret),
            "BRIMOTH_CENTRAL_GITHUB_CLIENT_ID": GITHUB_CLIENT_ID,
            "BRIMOTH_CENTRAL_GITHUB_SECRET_FILE": self.write_secret("github", github_secret),
            "BRIMOTH_CENTRAL_RESEND_KEY_FILE": self.write_secret("mail-key", mail_key),
            "BRIMOTH_CENTRAL_MAIL_FROM": MAIL_FROM,
            "BRIMOTH_CENTRAL_GOOGLE_AUTH_URL": self.issuer + "/authorize",
            "BRIMOTH_CENTRAL_GOOGLE_TOKEN_URL": self.issuer + "/token",
            "BRIMOTH_CENTRAL_GOOGLE_ISSUER": self.issuer,
            "BRIMOTH_CENTRAL_GOOGLE_JWKS_URL": self.issuer + "/jwks",
            # No GitHub stand-in runs as a program: its endpoints point at a closed port.
            "BRIMOTH_CENTRAL_GITHUB_AUTH_URL": "http://127.0.0.1:9/authorize",
            "BRIMOTH_CENTRAL_GITHUB_TOKEN_URL": "http://127.0.0.1:9/token",
            "BRIMOTH_CENTRAL_GITHUB_USER_URL": "http://127.0.0.1:9/user",
            "BRIMOTH_CENTRAL_GITHUB_EMAILS_URL": "http://127.0.0.1:9/emails",
            "BRIMOTH_CENTRAL_RESEND_API_URL": mail_base,
            "BRIMOTH_CENTRAL_CLEANUP_INTERVAL": "2s",
            "BRIMOTH_CENTRAL_UPDATE_INTERVAL": "1s",
            "BRIMOTH_CENTRAL_SUSPEND_INTERVAL": "1s",
            "BRIMOTH_LANG": "en",
        })
        return env

    def migrate(self, env):
        out = subprocess.run([self.binary, "admin", "update-pause", "off"], env=env,
                             capture_output=True, text=True, timeout=WAIT)
        check(out.returncode == 0, "admin update-pause off: %s%s" % (out.stdout, out.stderr))
        for stream in (out.stdout, out.stderr):
            self.check_no_secret(stream, "admin output")

    def check_no_secret(self, text, where):
        for s in self.secrets:
            check(s not in text, "a secret appears in %s: %s" % (where, text[:300]))

    # ---- the steps ------------------------------------------------------------------------

    def google_signin(self, jar, expect_session=True):
        """Google sign-in as the console's browser makes it, ending with a session in `jar`;
        gives where the callback sent the browser."""
        # The console sends the browser to the start route; the server answers with a redirect
        # to the provider and the binding cookie.
        status, headers, body = self.request("GET", "/api/v1/auth/google/start?next=/", jar=jar)
        check(status in (302, 303), "sign-in start: %d %s" % (status, body))
        to_provider = headers["location"]
        check(to_provider.startswith(self.issuer + "/authorize?"), "start redirect: " + to_provider)
        state = urllib.parse.parse_qs(urllib.parse.urlsplit(to_provider).query)["state"][0]
        self.secret(state)

        # The browser follows it to the provider, which sends it back with a code.
        u = urllib.parse.urlsplit(to_provider)
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=WAIT)
        conn.request("GET", u.path + "?" + u.query)
        answer = conn.getresponse()
        answer.read()
        conn.close()
        check(answer.status in (302, 303), "provider authorize: %d" % answer.status)
        back = urllib.parse.urlsplit(answer.getheader("Location"))
        check("%s://%s" % (back.scheme, back.netloc) == CONSOLE and
              back.path == "/api/v1/auth/google/callback", "provider redirect: %s" % back.geturl())
        code = urllib.parse.parse_qs(back.query)["code"][0]
        self.secret(code)

        status, headers, body = self.request("GET", back.path + "?" + back.query, jar=jar)
        check(status in (302, 303), "callback: %d %s" % (status, body))
        if expect_session:
            check(headers["location"] in ("/", CONSOLE + "/"),
                  "callback redirect: " + headers["location"])
            check(jar, "no session cookie after sign-in")
        return headers["location"]

    def step_healthz_and_signin(self):
        status, _, body = self.request("GET", "/healthz", browser=False)
        check(status == 200, "healthz: %d %s" % (status, body))

        self.provider.send(json.dumps({"claims": {
            "sub": "g-e2e-1", "email": USER_EMAIL, "email_verified": True}}))
        check(self.provider.line() == "ok", "provider did not take the claims")

        self.google_signin(self.cookies)

        me = self.json_request("GET", "/api/v1/me")
        check(me["email"] == USER_EMAIL, "me: %r" % me)
        check(len(me["workspaces"]) == 1, "me workspaces: %r" % me)
        self.user_id = me["id"]
        self.ws = me["workspaces"][0]["id"]

    def step_genesis(self):
        self.root = Key()
        self.recovery = Key()
        now = time.time()
        entry = {
            "v": 1, "ws": self.ws, "seq": 0, "prev": None, "ts": rfc3339(now),
            "kind": "genesis",
            "body": {
                "root_device": {"id": self.root.device_id, "ed25519": self.root.public,
                                "name": "root", "platform": "linux", "added_at": rfc3339(now)},
                "recovery_pub": self.recovery.public,
            },
            "signer": {"type": "device", "id": self.root.device_id},
        }
        entry["sig"] = self.root.sign("trust-entry", entry)
        answer = self.json_request("POST", "/api/v1/workspaces/%s/genesis" % self.ws,
                                   {"entry": entry}, want=201)
        check(answer["seq"] == 0 and answer["head"] == entry_hash(entry),
              "genesis answer: %r, want head %s" % (answer, entry_hash(entry)))
        self.head = answer["head"]
        self.seq = 0
        page = self.json_request("GET", "/api/v1/workspaces/%s/trust" % self.ws)
        check(json.dumps(page).find(self.root.device_id) >= 0, "trust page: %r" % page)

    def append(self, kind, body, signer, jar=None):
        """Appends the next entry of the workspace's chain, signed by `signer` (a device)."""
        entry = {
            "v": 1, "ws": self.ws, "seq": self.seq + 1, "prev": self.head,
            "ts": rfc3339(time.time()), "kind": kind, "body": body,
            "signer": {"type": "device", "id": signer.device_id},
        }
        entry["sig"] = signer.sign("trust-entry", entry)
        answer = self.json_request("POST", "/api/v1/workspaces/%s/trust" % self.ws,
                                   {"entry": entry}, want=201, jar=jar)
        check(answer["seq"] == self.seq + 1 and answer["head"] == entry_hash(entry),
              "%s answer: %r" % (kind, answer))
        self.seq, self.head = answer["seq"], answer["head"]
        return entry

    def step_pairing(self):
        # A second browser of the same user signs in and asks to be paired.
        second_jar = {}
        self.google_signin(second_jar)
        self.second = Key()
        pending = self.json_request("POST", "/api/v1/devices/pending",
                                    {"ed25519": self.second.public, "name": "second browser",
                                     "platform": "linux"}, jar=second_jar)
        pending_id, pair_code = pending["pending_id"], pending["pair_code"]
        status = self.json_request("GET", "/api/v1/devices/pending/%s/status" % pending_id,
                                   jar=second_jar)
        check(status["status"] == "pending", "pairing status before approval: %r" % status)

        # The root device's browser looks the code up and appends the device.
        found = self.json_request("GET", "/api/v1/devices/pending/" +
                                  urllib.parse.quote(pair_code.lower()))
        check(found["pending_id"] == pending_id and found["status"] == "pending" and
              found["device"]["id"] == self.second.device_id, "pair code lookup: %r" % found)
        now = time.time()
        self.append("add_device", {
            "device": {"id": self.second.device_id, "ed25519": self.second.public,
                       "name": "second browser", "platform": "linux", "added_at": rfc3339(now)},
            "via": "device", "cooldown_until": rfc3339(now + 86400),
        }, self.root)

        status = self.json_request("GET", "/api/v1/devices/pending/%s/status" % pending_id,
                                   jar=second_jar)
        check(status["status"] == "approved" and status["ws"] == self.ws and
              status["seq"] == self.seq, "pairing status after approval: %r" % status)
        listed = self.json_request("GET", "/api/v1/workspaces/%s/devices" % self.ws,
                                   jar=second_jar)
        ids = [d["id"] for d in listed["devices"]]
        check(ids == [self.root.device_id, self.second.device_id], "device list: %r" % listed)

    def step_enrollment(self):
        self.node = Key()
        node_rec = {"id": self.node.node_id, "ed25519": self.node.public,
                    "x25519": self.node.x25519, "hostname": "e2e-node",
                    "machine_hash": "mh-" + secrets.token_hex(8)}
        # The node asks to enroll, as the agent does, without any session.
        asked = self.json_request("POST", "/api/v1/enroll",
                                  {"node_rec": node_rec, "info": {"os": "linux"}, "proto": 1,
                                   "version": "1.0.0"}, browser=False)
        enroll_id, user_code = asked["enroll_id"], asked["user_code"]
        poll = {"enroll_id": enroll_id, "poll_secret": self.secret(asked["poll_secret"])}
        # Both routes key the poll limit by the enrollment id, found in the body as well: a
        # second node behind the same address polls at once beside the first.
        p = self.json_request("POST", "/enroll/poll", poll, browser=False)
        check(p["status"] == "pending", "enrollment poll before approval: %r" % p)
        neighbour = Key()
        other = self.json_request("POST", "/api/v1/enroll", {
            "node_rec": {"id": neighbour.node_id, "ed25519": neighbour.public,
                         "x25519": neighbour.x25519, "hostname": "e2e-neighbour",
                         "machine_hash": "mh-" + secrets.token_hex(8)},
            "proto": 1, "version": "1.0.0"}, browser=False)
        p = self.json_request("POST", "/enroll/poll",
                              {"enroll_id": other["enroll_id"],
                               "poll_secret": self.secret(other["poll_secret"])}, browser=False)
        check(p["status"] == "pending", "a second enrollment's poll from the same address: %r" % p)

        found = self.json_request("GET", "/api/v1/enroll/lookup?code=" +
                                  urllib.parse.quote(user_code))
        check(found["enroll_id"] == enroll_id and found["node"]["id"] == self.node.node_id,
              "enrollment lookup: %r" % found)
        now = time.time()
        entry = {
            "v": 1, "ws": self.ws, "seq": self.seq + 1, "prev": self.head, "ts": rfc3339(now),
            "kind": "add_node",
            "body": {"node": node_rec, "replaces": None, "default_user": "admin",
                     "key_expires_at": rfc3339(now + 180 * 86400)},
            "signer": {"type": "device", "id": self.root.device_id},
        }
        entry["sig"] = self.root.sign("trust-entry", entry)
        approved = self.json_request("POST", "/api/v1/enroll/%s/approve" % enroll_id,
                                     {"entry": entry})
        check(approved["seq"] == self.seq + 1 and approved["head"] == entry_hash(entry) and
              approved["node_id"] == self.node.node_id, "enrollment approval: %r" % approved)
        self.seq, self.head = approved["seq"], approved["head"]

        # The same enrollment as the first poll: as the agent does, wait when told to slow down.
        p = self.poll_paced("/api/v1/enroll/poll", poll)
        check(p["status"] == "approved" and p["ws"] == self.ws and
              p["node_id"] == self.node.node_id and len(p["trust"]) == self.seq + 1,
              "enrollment poll after approval: %r" % p)
        check(p["trust"][-1]["kind"] == "add_node", "enrolled chain: %r" % p["trust"])
        nodes = self.json_request("GET", "/api/v1/workspaces/%s/nodes" % self.ws)
        check(self.node.node_id in json.dumps(nodes), "node list after enrollment: %r" % nodes)

    def step_node_connection(self):
        self.agent = NodeAgent(self.host, self.port, self.node)
        ok = self.agent.connect()
        check(ok["t"] == "auth_ok", "node auth: %r" % ok)
        check(b64u(ok["trust_head"]) == self.head, "node trust head: %r" % ok)
        # The head is the node's to compare; it fetches the chain it does not hold.
        self.agent.fetch(0)
        entries = self.agent.entries_until(self.seq + 1)
        check(len(entries) == self.seq + 1, "node chain: %d entries" % len(entries))

    def admin_suspend(self, *flags):
        """The operator's suspend command, run as the operator would, with the server's own
        environment."""
        env = dict(self.env, BRIMOTH_CENTRAL_ADMIN="1")
        out = subprocess.run([self.binary, "admin", "suspend-workspace", self.ws, *flags], env=env,
                             capture_output=True, text=True, timeout=WAIT)
        check(out.returncode == 0, "admin suspend-workspace %s: %s%s" % (
            " ".join(flags), out.stdout, out.stderr))
        for stream in (out.stdout, out.stderr):
            self.check_no_secret(stream, "admin output")
        check(self.ws in out.stdout, "admin suspend-workspace said: %r" % out.stdout)

    def step_suspension(self):
        self.admin_suspend()
        # The watcher notices it at its next pass and ends the node's connection.
        closed = self.agent.closed()
        check(closed is not None and (closed.code, closed.reason) == (1000, "node closing"),
              "node connection of a suspended workspace: %r" % closed)
        self.server.wait_record(
            lambda r: r.get("workspace_id") == self.ws and
            msg_of(r).startswith("workspace suspended by operator"), "the suspension record")
        status, _, body = self.request("POST", "/api/v1/relay/ticket",
                                       {"node_id": self.node.node_id})
        check(status == 403 and json.loads(body)["error"]["code"] == "workspace_suspended",
              "ticket of a suspended workspace: %d %s" % (status, body))
        # The node is turned away after its proof without a code it could take as final.
        answer, closed = self.agent.attempt()
        check(answer is None and closed is not None and
              (closed.code, closed.reason) == (1000, "disconnect"),
              "node authentication while suspended: %r %r" % (answer, closed))

        self.admin_suspend("--resume")
        # Lifted at the watcher's next pass; until then the node keeps trying, as its agent does.
        deadline = time.monotonic() + WAIT
        while True:
            answer, closed = self.agent.attempt()
            if answer is not None:
                break
            check(time.monotonic() < deadline, "the node was not let back in: %r" % closed)
            time.sleep(0.2)
        check(answer["t"] == "auth_ok" and b64u(answer["trust_head"]) == self.head,
              "node auth after --resume: %r" % answer)
        self.agent.fetch(0)
        entries = self.agent.entries_until(self.seq + 1)
        check(len(entries) == self.seq + 1, "node chain after --resume: %d" % len(entries))

    async def _session(self, ticket, sid):
        """One browser session to the node, both ends played here: the browser on a socket
        to the server under the console's host name, the node on its control connection.
        Gives the bytes the relay must count up and down."""
        node = self.agent.ws
        up = down = 0

        async def node_frame():
            # The node's next session frame; control messages in between are passed over.
            while True:
                raw = await asyncio.wait_for(node.recv(), WAIT)
                if raw[:1] != bytes([NodeAgent.CONTROL]):
                    return raw
                msg = cbor2.loads(raw[1:])
                if msg["t"] == "session_open":
                    check(msg["sid"] == sid and msg["device_id"] == "", "session_open: %r" % msg)
                    self.opened = True

        async def to_browser(frame):
            nonlocal down
            await node.send(frame)
            down += len(frame)

        async def to_node(frame):
            nonlocal up
            await browser.send(frame)
            up += len(frame)

        async def at_browser():
            return await asyncio.wait_for(browser.recv(), WAIT)

        sock = socket.create_connection((self.host, self.port), timeout=WAIT)
        browser = await websockets.connect(
            "ws://console.e2e.test/v1/session?ticket=" + urllib.parse.quote(ticket), sock=sock,
            origin=CONSOLE, subprotocols=["brimoth-session-v1"], open_timeout=WAIT,
            max_queue=None)
        self.opened = False
        hs1 = bytes([1]) + secrets.token_bytes(32)
        await to_node(hs1)
        got = await node_frame()
        check(self.opened, "no session_open before the first frame")
        check(got == bytes([1]) + sid + hs1[1:], "HS1 at the node: %r" % got[:24])
        hs2 = bytes([2]) + sid + secrets.token_bytes(32)
        await to_browser(hs2)
        got = await at_browser()
        check(got == bytes([2]) + hs2[17:], "HS2 at the browser: %r" % got[:24])
        data = bytes([3]) + secrets.token_bytes(200)
        await to_node(data)
        got = await node_frame()
        check(got == bytes([3]) + sid + data[1:], "DATA at the node: %r" % got[:24])

        # Numbered frames from the node, in windows smaller than the relay's session queue: a
        # slow reader here can then never make a hop wait, however loaded the machine is.
        for start in range(0, 1000, 100):
            for i in range(start, start + 100):
                await to_browser(bytes([3]) + sid + i.to_bytes(4, "big") + b"." * 60)
            for i in range(start, start + 100):
                got = await at_browser()
                check(got == bytes([3]) + i.to_bytes(4, "big") + b"." * 60,
                      "DATA frame %d at the browser: %r" % (i, got[:8]))

        close = cbor2.dumps({"code": "normal", "reason": "e2e done"}, canonical=True)
        await to_browser(bytes([4]) + sid + close)
        got = await at_browser()
        check(got == bytes([4]) + close, "CLOSE at the browser: %r" % got)
        try:
            extra = await at_browser()
            raise Failure("the session went on after the node's CLOSE: %r" % extra[:8])
        except websockets.ConnectionClosed as e:
            check(e.rcvd is not None and (e.rcvd.code, e.rcvd.reason) == (1000, "session closing"),
                  "session end: %r" % e.rcvd)
        return up, down

    def step_session(self):
        answer = self.json_request("POST", "/api/v1/relay/ticket", {"node_id": self.node.node_id})
        ticket, sid = self.secret(answer["ticket"]), answer["sid"]
        check(len(ticket) == 43 and len(sid) == 22 and
              answer["relay_url"] == "wss://relay.e2e.test", "ticket answer: %r" % answer)
        sid = base64.urlsafe_b64decode(sid + "==")
        self.traffic = self.agent.call(self._session(ticket, sid))

    def step_traffic_counts(self):
        # No periodic flush has run yet (its interval is a minute); the relay flushes at shutdown.
        counts = self.sql("SELECT coalesce(sum(bytes_up), 0) || ' ' || coalesce(sum(bytes_down), 0) "
                          "FROM relay_usage WHERE workspace_id = '%s'" % self.ws)
        check(counts == "%d %d" % self.traffic,
              "traffic counts in storage: %s, want up and down %r" % (counts, self.traffic))

    def step_push(self):
        self.append("set_node", {"node_id": self.node.node_id, "default_user": "ops"}, self.root)
        entries = self.agent.entries_until(self.seq + 1)
        last = entries[-1]
        last = json.loads(last) if isinstance(last, (str, bytes)) else last
        check(last["kind"] == "set_node" and last["seq"] == self.seq, "pushed entry: %r" % last)

    def step_cli_signin(self):
        a = self.json_request("POST", "/api/v1/cli/authorize",
                              {"os": "linux", "hostname": "e2e-box"}, browser=False)
        req_id, poll_secret, user_code = a["cli_req_id"], a["poll_secret"], a["user_code"]
        self.secret(poll_secret)
        poll = {"cli_req_id": req_id, "poll_secret": poll_secret}
        # The bare route keys its poll limit by the client address, the "/api/v1" one by the
        # request id, so this early poll does not hold back the one after the approval.
        p = self.json_request("POST", "/cli/poll", poll, browser=False)
        check(p["status"] == "pending", "first poll: %r" % p)

        looked = self.json_request("GET", "/api/v1/cli/lookup?code=" +
                                   urllib.parse.quote(user_code))
        check(looked["cli_req_id"] == req_id, "lookup: %r" % looked)
        self.json_request("POST", "/api/v1/cli/%s/approve" % req_id, {})

        p = self.json_request("POST", "/api/v1/cli/poll", poll, browser=False)
        check(p["status"] == "approved" and p.get("token"), "poll after approval: %r" % p)
        token = self.secret(p["token"])
        bearer = {"Authorization": "Bearer " + token}
        me = self.json_request("GET", "/api/v1/me", headers=bearer, browser=False)
        check(me["email"] == USER_EMAIL, "bearer me: %r" % me)
        nodes = self.json_request("GET", "/api/v1/workspaces/%s/nodes" % self.ws,
                                  headers=bearer, browser=False)
        check(nodes is not None, "bearer node list")
        self.cli_token = token

    def wait_security_mail(self, subjects, what):
        """The delivered mail to the owner with one of `subjects` (English or Korean)."""
        def matches(r):
            if r["method"] != "POST" or r["path"] != "/emails":
                return False
            try:
                mail = json.loads(r["body"])
            except ValueError:
                return False
            return mail.get("to") == [USER_EMAIL] and mail.get("subject") in subjects
        r = self.wait_mail(matches, what)
        headers = dict((k.lower(), v) for k, v in r["headers"])
        check(headers.get("authorization") == "Bearer " + self.mail_key,
              "mail API key not sent from its file: %r" % headers.get("authorization"))
        mail = json.loads(r["body"])
        check(mail.get("from") == MAIL_FROM, "mail sender: %r" % mail.get("from"))
        return mail

    def step_genesis_mail(self):
        self.wait_security_mail({"[brimoth] New device added",
                                 "[brimoth] 새 기기가 추가되었습니다"},
                                "device_added after genesis")

    def step_cli_mail(self):
        mail = self.wait_security_mail({"[brimoth] CLI token created",
                                        "[brimoth] CLI 토큰이 발급되었습니다"},
                                       "cli_token_created")
        check(self.cli_token not in json.dumps(mail), "the CLI token is in its mail")

    def step_deletion_and_recovery(self):
        def approval(user_id, ws, key):
            obj = {"t": "account-delete", "ws": ws, "user": user_id, "dev": key.device_id,
                   "ts": rfc3339(time.time())}
            obj["sig"] = key.sign("account-delete", obj)
            return {"account_delete_sig_obj": obj}

        # A CLI sign-in approved before the deletion and never claimed: no token comes of it,
        # neither while the account is deleted nor after its recovery.
        a = self.json_request("POST", "/api/v1/cli/authorize", {"os": "linux"}, browser=False)
        unclaimed = {"cli_req_id": a["cli_req_id"], "poll_secret": self.secret(a["poll_secret"])}
        self.json_request("POST", "/api/v1/cli/%s/approve" % a["cli_req_id"], {})

        # An account with an active node is not deleted.
        status, _, body = self.request("POST", "/api/v1/me/delete",
                                       approval(self.user_id, self.ws, self.root))
        check(status == 400 and "active_servers" in body,
              "deletion with an active node: %d %s" % (status, body))

        # The node is removed from the chain; the connected node is told, and the workspace
        # no longer lists it.
        self.append("remove_node", {"node_id": self.node.node_id}, self.root)
        entries = self.agent.entries_until(self.seq + 1)
        last = entries[-1]
        last = json.loads(last) if isinstance(last, (str, bytes)) else last
        check(last["kind"] == "remove_node" and last["seq"] == self.seq,
              "pushed removal: %r" % last)
        nodes = self.json_request("GET", "/api/v1/workspaces/%s/nodes" % self.ws)
        check(self.node.node_id not in json.dumps(nodes), "node list after removal: %r" % nodes)

        # A device the workspace's chain does not hold cannot approve the deletion; the root
        # device can, now that no node is active.
        status, _, body = self.request("POST", "/api/v1/me/delete",
                                       approval(self.user_id, self.ws, Key()))
        check(status == 403, "deletion approved by a stranger's device: %d %s" % (status, body))
        # The answer clears the cookie; the session it held must be gone on the server too.
        before = dict(self.cookies)
        deleted = self.json_request("POST", "/api/v1/me/delete",
                                    approval(self.user_id, self.ws, self.root))
        check(deleted["status"] == "scheduled", "deletion: %r" % deleted)
        status, _, _ = self.request("GET", "/api/v1/me", jar=before)
        check(status == 401, "the session outlived the deletion: %d" % status)
        user_id, ws = self.user_id, self.ws

        # Signing in again offers recovery instead of a session.
        jar = {}
        location = self.google_signin(jar, expect_session=False)
        check(location.startswith(CONSOLE + "/recover?"), "sign-in after deletion: " + location)
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["token"][0]
        self.secret(token)
        recovered = self.json_request("POST", "/api/v1/auth/recover", {"token": token}, jar=jar)
        check(recovered["status"] == "recovered" and recovered["user"]["id"] == user_id,
              "recovery: %r" % recovered)
        me = self.json_request("GET", "/api/v1/me", jar=jar)
        check(me["id"] == user_id and me["workspaces"][0]["id"] == ws,
              "me after recovery: %r" % me)
        status, _, body = self.request("POST", "/api/v1/auth/recover", {"token": token}, jar=jar)
        check(status == 400, "a recovery token used twice: %d %s" % (status, body))
        p = self.poll_paced("/api/v1/cli/poll", unclaimed)
        check(p["status"] == "expired" and "token" not in p,
              "a sign-in approved before the deletion, polled after the recovery: %r" % p)

    def step_shutdown(self):
        self.server.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.server.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("server did not stop after SIGTERM")
        check(rc == 0, "server exit status %d" % rc)
        self.server.wait_record(lambda r: True, "any record", timeout=1)
        lines = self.server.lines()
        check(lines, "server wrote no log")
        last = json.loads(lines[-1])
        check(msg_of(last) == "brimoth-central shutdown complete", "last record: " + lines[-1])

    # ---- throughout -----------------------------------------------------------------------

    def check_logs_and_answers(self):
        for text in self.server.lines():
            try:
                rec = json.loads(text)
            except ValueError:
                rec = None
            check(isinstance(rec, dict), "not a JSON record on standard error: " + text)
            self.check_no_secret(text, "the server log")

    def run(self):
        steps = [
            ("1 healthz, Google sign-in, /me", self.step_healthz_and_signin),
            ("2 genesis", self.step_genesis),
            ("2 the owner's security mail", self.step_genesis_mail),
            ("3 device pairing", self.step_pairing),
            ("4 node enrollment", self.step_enrollment),
            ("4 node connection and its chain", self.step_node_connection),
            ("5 a browser session to the node", self.step_session),
            ("6 CLI sign-in", self.step_cli_signin),
            ("6 the cli_token_created mail", self.step_cli_mail),
            ("7 operator suspension and --resume", self.step_suspension),
            ("8 a trust append pushed to the node", self.step_push),
            ("9 account deletion and recovery", self.step_deletion_and_recovery),
        ]
        with tempfile.TemporaryDirectory(prefix="brimoth-e2e.") as d:
            os.chmod(d, 0o700)
            self.dir = d
            try:
                self.start_peers()
                self.make_database()
                env = self.env = self.environment()
                self.migrate(env)
                self.server = Server(self.binary, env)
                started = self.server.wait_record(
                    lambda r: msg_of(r) == "starting brimoth-central", "start-up")
                self.host, _, port = started["listen"].rpartition(":")
                self.port = int(port)
                for name, step in steps:
                    t0 = time.monotonic()
                    step()
                    print("ok   step %s (%.1fs)" % (name, time.monotonic() - t0), flush=True)
                self.step_shutdown()
                print("ok   step 10 SIGTERM", flush=True)
                self.step_traffic_counts()
                print("ok   step 5 traffic counts in storage after the relay's flush", flush=True)
                self.check_logs_and_answers()
                print("ok   logs are JSON records, no secret in logs or answers", flush=True)
            except Failure:
                if self.server:
                    sys.stderr.write("--- server log ---\n%s\n" % "\n".join(self.server.lines()))
                raise
            finally:
                if getattr(self, "agent", None):
                    self.agent.close()
                if self.server and self.server.proc.poll() is None:
                    self.server.proc.kill()
                    self.server.proc.wait()
                for p in self.peers:
                    p.stop()
                self.drop_database()


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    t0 = time.monotonic()
    try:
        Journey(sys.argv[1], sys.argv[2]).run()
    except Failure as e:
        sys.stderr.write("FAIL %s\n" % e)
        return 1
    print("journey passed in %.1fs" % (time.monotonic() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
