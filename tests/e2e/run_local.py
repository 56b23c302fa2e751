#!/usr/bin/python3
"""scripts/run-local --mock-signin as a newcomer uses it, then Ctrl-C.

Usage: run_local.py SERVER_BINARY SOURCE_DIR

Runs the script with the given server (no build) on a free loopback port, checks the secret
files it writes, runs the curl walk of the README's "Signing in to a local run" exactly as
written there but for the address, sends SIGINT to the script's process group as a terminal's
Ctrl-C does, and checks that nothing it started is left running, listening or on disk.
"""
import ctypes
import json
import os
import queue
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading

# Generous: the machine may be loaded, and every wait ends on an event well before this.
WAIT = 60.0
README_ADDRESS = "127.0.0.1:8080"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def readme_walk(source):
    """The shell block of the README's sign-in section."""
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Signing in to a local run", 1)
    check(len(section) == 2, "README has no section on signing in to a local run")
    block = re.search(r"```sh\n(.*?)```", section[1], re.S)
    check(block is not None, "the README's sign-in section has no shell block")
    return block.group(1)


def group_members(pgid):
    """Live processes (zombies aside) of the process group."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            found.append(int(pid))
    return found


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
        return False
    except ConnectionRefusedError:
        return True


def lines_of(stream, into):
    for line in stream:
        into.put(line.decode("utf-8", "replace").rstrip("\n"))
    into.put(None)


def die_with_parent():
    # A test killed half-way must not leave the server behind; SIGTERM lets the script's
    # watcher remove what it made.
    os.setsid()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def run(binary, source):
    walk = readme_walk(source)
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRIMOTH_")}
    env["BRIMOTH_LOCAL_SERVER"] = binary
    env["BRIMOTH_CENTRAL_LISTEN"] = "127.0.0.1:0"
    proc = subprocess.Popen(["bash", os.path.join(source, "scripts/run-local"), "--mock-signin"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    pgid = proc.pid
    err, out = queue.Queue(), queue.Queue()
    threading.Thread(target=lines_of, args=(proc.stderr, err), daemon=True).start()
    threading.Thread(target=lines_of, args=(proc.stdout, out), daemon=True).start()
    log = []
    ended = set()  # the queues whose stream has ended

    def next_line(q):
        try:
            line = q.get(timeout=WAIT)
        except queue.Empty:
            raise Failure("run-local wrote nothing for %.0fs" % WAIT)
        if line is None:
            ended.add(id(q))
        else:
            log.append(line)
        return line

    try:
        while True:
            line = next_line(err)
            check(line is not None, "run-local ended before the server started")
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if isinstance(rec, dict) and rec.get("msg") == "starting brimoth-central":
                break
        port = int(rec["listen"].rpartition(":")[2])
        check(rec.get("public_console") == "https://127.0.0.1:0",
              "public console: %r" % rec.get("public_console"))

        # The server took over the script's process, environment and all.
        with open("/proc/%d/environ" % proc.pid, "rb") as f:
            server_env = dict(kv.split("=", 1) for kv in f.read().decode().split("\0") if "=" in kv)
        key_file = server_env["BRIMOTH_CENTRAL_SESSION_KEY_FILE"]
        db_file = server_env["BRIMOTH_CENTRAL_DB_URL_FILE"]
        secrets_dir = os.path.dirname(db_file)
        check(os.path.dirname(key_file) == secrets_dir and
              os.path.dirname(server_env["BRIMOTH_CENTRAL_GOOGLE_SECRET_FILE"]) == secrets_dir,
              "secret files apart: %r" % server_env)
        check(stat.S_IMODE(os.stat(secrets_dir).st_mode) == 0o700, "secret directory mode")
        for name in os.listdir(secrets_dir):
            mode = stat.S_IMODE(os.stat(os.path.join(secrets_dir, name)).st_mode)
            check(mode == 0o600, "%s has mode %o" % (name, mode))
        with open(key_file, "rb") as f:
            key = f.read()
        check(len(key) == 32 and key == key.strip(b" \t\n\r\v\f"),
              "session key: %d bytes" % len(key))
        with open(db_file) as f:
            pg_dir = re.search(r"host=([^&]+)", f.read()).group(1)
        provider_port = int(server_env["BRIMOTH_CENTRAL_GOOGLE_ISSUER"].rpartition(":")[2])
        check(not refused(provider_port), "the OpenID provider does not listen")

        with tempfile.TemporaryDirectory(prefix="brimoth-walk.") as tmp:
            script = walk.replace("https://" + README_ADDRESS, "https://127.0.0.1:0")
            script = script.replace("http://" + README_ADDRESS, "http://127.0.0.1:%d" % port)
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], capture_output=True,
                                  text=True, timeout=WAIT, env=dict(os.environ, TMPDIR=tmp))
        check(done.returncode == 0, "the walk failed: %s%s" % (done.stdout, done.stderr))
        answers = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
        check(len(answers) == 3, "the walk's answers: %r" % done.stdout)
        me, workspace, patched = answers
        check(me["email"] == "dev@example.com" and
              [w["id"] for w in me["workspaces"]] == [workspace["id"]],
              "me and workspace: %r" % answers)
        check(patched["email"] == "dev@example.com" and patched["locale"] == "en",
              "the PATCH of /me: %r" % patched)

        members = group_members(pgid)
        os.killpg(pgid, signal.SIGINT)
        check(proc.wait(timeout=WAIT) == 0, "server exit status %r" % proc.returncode)
        # Every process of the run holds the two pipes: both end once the last is gone.
        while next_line(err) is not None:
            pass
        while next_line(out) is not None:
            pass
        left = [p for p in members if p in group_members(pgid)]
        check(not left, "still running after Ctrl-C: %r" % left)
        for path in (secrets_dir, pg_dir):
            check(not os.path.exists(path), "left on disk: " + path)
        check(refused(port) and refused(provider_port), "a port still listens")
        check(any('"brimoth-central shutdown complete"' in line for line in log),
              "no shutdown record")
    except Failure:
        sys.stderr.write("--- run-local's output ---\n%s\n" % "\n".join(log))
        raise
    finally:
        if proc.poll() is None:
            os.killpg(pgid, signal.SIGTERM)
            proc.wait()
        # What the script started goes with its watcher, which ends last: wait for that.
        for q in (err, out):
            try:
                while id(q) not in ended and next_line(q) is not None:
                    pass
            except Failure:
                pass


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    try:
        run(sys.argv[1], sys.argv[2])
    except (Failure, subprocess.TimeoutExpired) as e:
        sys.stderr.write("FAIL %s\n" % e)
        return 1
    print("run-local: signed in, walked the API, stopped and left nothing behind")
    return 0


if __name__ == "__main__":
    sys.exit(main())
