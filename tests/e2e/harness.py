"""Starts the built programs in throw-away base directories for end-to-end tests.

Run as a program (`python3 harness.py test_module ...`), it runs unittest modules the way ctest
expects: exit status 0 when every case passed, 1 when one failed or none ran, and SKIPPED_EXIT
when none failed but some were skipped, so that a skip shows as "Skipped" in ctest's summary
instead of hiding behind "Passed". With CI set, nothing may be skipped: a skip fails the suite.
"""

import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD_DIR = os.environ.get("KORVID_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
KORVIDD = os.path.join(BUILD_DIR, "cmd/korvidd/korvidd")
KORVIDCTL = os.path.join(BUILD_DIR, "cmd/korvidctl/korvidctl")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BaseDir:
    """A temporary base directory, removed on exit."""

    def __init__(self, with_key=True, settings=None):
        self.path = tempfile.mkdtemp(prefix="korvid-e2e-")
        if with_key:
            self.write("secret.key", secrets.token_hex(32) + "\n")
        if settings is not None:
            import json
            self.write("settings.json", json.dumps(settings, indent="\t"))

    def write(self, name, text, mode=0o600):
        full = os.path.join(self.path, name)
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, mode)
        return full

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


# Exit status of a run in which nothing failed but something was skipped (SKIP_RETURN_CODE).
SKIPPED_EXIT = 77


def in_ci():
    """Whether this is a continuous-integration run: CI set to anything but "", "0" or "false"."""
    return os.environ.get("CI", "").strip().lower() not in ("", "0", "false")


def require(condition, what, how):
    """Stops a test that cannot run here: `what` names the missing peer or privilege, `how` says
    how to get it. Under CI the test fails, since a skip there would pass unnoticed; on a
    developer's machine it is skipped. Call it from setUp/setUpClass or the test itself."""
    if condition:
        return
    message = f"{what} is missing; {how}"
    if in_ci():
        raise AssertionError(f"{message} [CI is set: a test that cannot run fails, never skips]")
    raise unittest.SkipTest(message)


HOW_ROOT = "run the end-to-end tests as root"


def require_root(why):
    require(os.geteuid() == 0, f"root (needed for {why})", HOW_ROOT)


def require_program(name, apt_list):
    """`name` on PATH; apt_list is the scripts/deps file whose package provides it."""
    require(shutil.which(name) is not None, name,
            f"scripts/install-deps installs it (scripts/deps/{apt_list})")


def can_isolate_network():
    return os.geteuid() == 0 and shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "--net", "true"], capture_output=True).returncode == 0


def require_network_namespace():
    require(can_isolate_network(), "a network namespace of its own (unshare --net)",
            f"{HOW_ROOT}, with unshare from util-linux and, in a container, CAP_SYS_ADMIN")


def read(path):
    with open(path) as f:
        return f.read()


def run(args, base=None, timeout=30, env=None):
    e = dict(os.environ)
    if base is not None:
        e["KORVID_BASE_DIR"] = base.path
    if env:
        e.update(env)
    return subprocess.run(args, env=e, capture_output=True, text=True, timeout=timeout)


class Daemon:
    """korvidd running in the background; its standard output is collected line by line."""

    def __init__(self, base, args=(), env=None, isolated_network=False, prefix=()):
        """isolated_network runs the daemon in a network namespace of its own (needs root), so
        that default listening ports such as :25 and :8080 cannot clash with the host's; prefix
        is a command that starts it (such as prlimit with its options)."""
        e = dict(os.environ)
        e["KORVID_BASE_DIR"] = base.path
        if env:
            e.update(env)
        cmd = [*prefix, KORVIDD, *args]
        if isolated_network:
            cmd = ["unshare", "--net", "--", *cmd]
        self.proc = subprocess.Popen(cmd, env=e, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, text, timeout=30):
        """Waits until a line containing `text` was printed; returns it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line with {text!r}; output:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self.proc.stdout.close()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=5)
        self.proc.stdout.close()


ARCHIVE_DOMAIN = "archive.example.test"


def archiving_settings(port, **extra):
    """Settings of a daemon whose SMTP listener on 127.0.0.1:port archives mail sent to
    archive@ARCHIVE_DOMAIN, its web listeners on free ports; `extra` adds to or overrides them."""
    return {
        "smtpd_bind_address": f"127.0.0.1:{port}",
        "web_bind_address": f"127.0.0.1:{free_port()}",
        "web_https_bind_address": f"127.0.0.1:{free_port()}",
        "archiving_domain": ARCHIVE_DOMAIN,
        "archiving_with_host_ip": False,
        **extra,
    }


def read_http_response(sock):
    """Reads one HTTP/1.1 response whose body has a Content-Length from `sock` (plain or TLS);
    returns (status, [(name, value)], body). Bytes past the body are dropped, so send no
    pipelined request before it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed inside a response head: {data!r}")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    length = int(next((v for n, v in headers if n.lower() == "content-length"), "0"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed after {len(body)} of {length} body bytes")
        body += chunk
    return status, headers, body[:length]


def send_message(port, raw, sender="alice@example.com", timeout=60):
    """Delivers `raw` over SMTP to archive@ARCHIVE_DOMAIN on 127.0.0.1:port; returns the reply to
    the data (code, text)."""
    import smtplib

    with smtplib.SMTP("127.0.0.1", port, timeout=timeout) as client:
        client.ehlo("sender.example.com")
        client.mail(sender)
        client.rcpt(f"archive@{ARCHIVE_DOMAIN}")
        return client.data(raw)


def saved_huid(reply_text):
    """The HUID of a "250 2.0.0 saved as <HUID>" reply."""
    text = reply_text.decode() if isinstance(reply_text, bytes) else reply_text
    return text.rsplit("saved as ", 1)[1].split()[0]


def archiving_daemon(port, hosted="example.com", settings=None):
    """A daemon whose SMTP listener on 127.0.0.1:port archives mail of the domain `hosted` sent to
    archive@ARCHIVE_DOMAIN, its web listeners on free ports; returns (base, daemon), running.
    `settings` adds to or overrides the settings it starts with."""
    import sqlite3

    base = BaseDir(settings=archiving_settings(port, **(settings or {})))
    daemon = Daemon(base, ["-foreground"])
    try:
        daemon.wait_for("is running.")
        with sqlite3.connect(base.join("db", "settings.db")) as db:
            db.execute("INSERT INTO domains (domain, active) VALUES (?, 1)", (hosted,))
    except BaseException:
        daemon.kill()
        base.cleanup()
        raise
    return base, daemon


def accepted_huids(base):
    """HUIDs of every message the daemon accepted: still queued, or already archived. A message
    that is both (archived, its queue row about to go) counts once; the archived rows are
    returned as they are, so a message archived twice shows up twice."""
    import sqlite3

    def rows(db_name, sql):
        path = base.join("db", db_name)
        if not os.path.exists(path):
            return []
        db = sqlite3.connect(path, timeout=10)
        try:
            return [str(r[0]) for r in db.execute(sql)]
        finally:
            db.close()

    archived = rows("messages.db", "SELECT huid FROM messages")
    queued = rows("smtp_queue.db", "SELECT huid FROM smtp_queue")
    return archived + [h for h in queued if h not in set(archived)]


def main(names):
    """Runs the named unittest modules verbosely; returns the exit status described above."""
    if not names:
        print("usage: harness.py test_module ...", file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        # A class skipped in setUpClass counts once here and not at all in testsRun.
        print(f"SKIPPED {len(result.skipped)}:", file=sys.stderr)
        for test, reason in result.skipped:
            print(f"  {test.id()}: {reason}", file=sys.stderr)
        if in_ci():
            # Also a skip that did not go through require, such as a bare unittest.skip.
            print("CI is set: a suite that skips fails", file=sys.stderr)
            return 1
        return SKIPPED_EXIT
    if result.testsRun == 0:
        print("no test ran", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    # The test modules import `harness`; run through that module rather than a second copy of
    # this file loaded as __main__.
    import harness
    sys.exit(harness.main(sys.argv[1:]))
