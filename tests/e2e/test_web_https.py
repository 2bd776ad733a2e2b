"""korvidd's web server over HTTPS: with a fixed certificate from the base directory, and with a
certificate obtained from an ACME authority (pebble) over TLS-ALPN-01 on the HTTPS port. With a
certificate the web server listens on web_https_bind_address alone; web_bind_address stays
closed."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BaseDir, Daemon, free_port, read_http_response, require_program
from pebble import Pebble, require_pebble

LOGIN_MARK = 'name="csrf-token"'


def curl(*args):
    """Fetches one URL with curl; returns (exit status, HTTP status or None, headers, body,
    curl's diagnostics)."""
    r = subprocess.run(["curl", "-sS", "-v", "-i", "--max-time", "20", *args],
                       capture_output=True, timeout=30)
    out, diag = r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")
    if r.returncode != 0 or "\r\n\r\n" not in out:
        return r.returncode, None, [], "", diag
    head, body = out.split("\r\n\r\n", 1)
    lines = head.split("\r\n")
    headers = [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:]]
    return r.returncode, int(lines[0].split()[1]), headers, body, diag


def cookie_attributes(headers, name):
    """The attributes of the Set-Cookie for `name`, as a set of texts ("Secure", "Path=/")."""
    for n, v in headers:
        if n.lower() == "set-cookie" and v.startswith(name + "="):
            return {p.strip() for p in v.split(";")[1:]}
    return None


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def openssl(*args, cwd):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"openssl {args[0]} failed:\n{r.stderr}")


class FixedCertificate(unittest.TestCase):
    """cert.pem (the chain, leaf first) and key.pem in the base directory; the leaf names
    localhost and 127.0.0.1 and is signed by a CA made for the suite."""

    @classmethod
    def setUpClass(cls):
        require_program("openssl", "cert.apt")
        require_program("curl", "web.apt")
        cls.pki = tempfile.mkdtemp(prefix="korvid-pki-")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=Korvid Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign", cwd=cls.pki)
        openssl("req", *ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost",
                cwd=cls.pki)
        with open(os.path.join(cls.pki, "leaf.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem",
                cwd=cls.pki)
        cls.ca = os.path.join(cls.pki, "ca.pem")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki, ignore_errors=True)

    def setUp(self):
        self.http_port, self.https_port = free_port(), free_port()
        self.base = BaseDir(settings={
            "smtpd_bind_address": f"127.0.0.1:{free_port()}",
            "web_bind_address": f"127.0.0.1:{self.http_port}",
            "web_https_bind_address": f"127.0.0.1:{self.https_port}",
        })
        self.addCleanup(self.base.cleanup)
        with open(os.path.join(self.pki, "leaf.pem")) as leaf, open(self.ca) as ca:
            self.base.write("cert.pem", leaf.read() + ca.read())
        with open(os.path.join(self.pki, "leaf.key")) as key:
            self.base.write("key.pem", key.read())
        self.daemon = Daemon(self.base, ["-foreground"])
        self.addCleanup(self.daemon.kill)
        self.daemon.wait_for(f"[Web] Listening on 127.0.0.1:{self.https_port}")

    def test_login_page_is_served_over_https_alone(self):
        # By name and by address, both in the leaf; the connection is verified against the CA.
        for url, extra in ((f"https://localhost:{self.https_port}/",
                            ["--resolve", f"localhost:{self.https_port}:127.0.0.1"]),
                           (f"https://127.0.0.1:{self.https_port}/", [])):
            with self.subTest(url=url):
                rc, status, headers, body, diag = curl("--cacert", self.ca, *extra, url)
                self.assertEqual((rc, status), (0, 200), diag)
                self.assertIn(LOGIN_MARK, body)
                attrs = cookie_attributes(headers, "csrf_token")
                self.assertIsNotNone(attrs, headers)
                self.assertTrue({"Secure", "HttpOnly", "SameSite=Strict"} <= attrs, attrs)

        # The HTTPS port speaks no plain HTTP: the request fails without an HTTP answer.
        rc, status, _, _, diag = curl(f"http://127.0.0.1:{self.https_port}/")
        self.assertNotEqual(rc, 0, diag)
        self.assertIsNone(status)
        # Only one of the two listeners is ever opened.
        self.assertTrue(refused(self.http_port), "something listens on web_bind_address")
        self.assertNotIn(f"Listening on 127.0.0.1:{self.http_port}", "\n".join(self.daemon.lines))

    def test_stops_at_once_with_tls_connections_open(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        open_socks = []
        self.addCleanup(lambda: [s.close() for s in open_socks])

        def tls():
            s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.https_port), 10),
                                server_hostname="localhost")
            open_socks.append(s)
            return s

        idle = tls()  # one request answered, then kept alive
        idle.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status, _, _ = read_http_response(idle)
        self.assertEqual(status, 200)
        half = tls()  # half of a request head
        half.sendall(b"GET / HTTP/1.1\r\nHost: loc")
        # Connected, its handshake not begun.
        open_socks.append(socket.create_connection(("127.0.0.1", self.https_port), 10))
        time.sleep(0.3)  # the server has read what was sent

        started = time.monotonic()
        code = self.daemon.stop()
        took = time.monotonic() - started
        print(f"\n  stopped in {took:.3f}s with 3 TLS connections open", end=" ")
        self.assertEqual(code, 0, "\n".join(self.daemon.lines))
        self.assertLess(took, 3.0, "\n".join(self.daemon.lines))
        self.assertIn("INFO Stopped web service.", "\n".join(self.daemon.lines))


class HeldRelay:
    """A TCP relay on a port of its own that holds every connection it accepts, unanswered,
    until release(), and then joins it to 127.0.0.1:target, copying both ways. Its threads
    never outlive close() by more than a poll interval."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.target = None
        self.released = threading.Event()
        self.closed = threading.Event()
        self.lock = threading.Lock()  # guards joined and socks
        self.joined = 0
        self.socks = []
        threading.Thread(target=self._accept, daemon=True).start()

    def hold(self, target):
        self.released.clear()
        with self.lock:
            self.target, self.joined = target, 0

    def release(self):
        self.released.set()

    def _accept(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._join, args=(conn,), daemon=True).start()

    def _join(self, conn):
        while not self.released.wait(0.2):
            if self.closed.is_set():
                conn.close()
                return
        try:
            up = socket.create_connection(("127.0.0.1", self.target), timeout=10)
        except OSError:
            conn.close()
            return
        with self.lock:
            self.joined += 1
            self.socks += [conn, up]
        threading.Thread(target=self._copy, args=(up, conn), daemon=True).start()
        self._copy(conn, up)

    @staticmethod
    def _copy(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.closed.set()
        self.listener.close()
        with self.lock:
            for s in self.socks:
                s.close()


DOMAIN = "archive.korvid.test"


class AcmeCertificate(unittest.TestCase):
    """One pebble for the suite. Its TLS-ALPN-01 validations go through a relay that holds them
    until korvidd's web server listens, so that the web server itself answers the challenge on
    the HTTPS port (at start-up a bare challenge listener holds that port, and would otherwise
    answer whichever validation comes first)."""

    @classmethod
    def setUpClass(cls):
        require_pebble()
        require_program("curl", "web.apt")
        cls.relay = HeldRelay()
        try:
            cls.pebble = Pebble(cls.relay.port)
        except BaseException:
            cls.relay.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pebble.stop()
        cls.relay.close()

    def logs(self, daemon):
        return self.pebble.logs() + "\n--- korvidd\n" + "\n".join(daemon.lines[-60:])

    def test_certificate_obtained_over_the_https_port_is_served(self):
        https_port = free_port()
        self.relay.hold(https_port)
        base = BaseDir(settings={
            "smtpd_bind_address": f"127.0.0.1:{free_port()}",
            "web_bind_address": f"127.0.0.1:{free_port()}",
            "web_https_bind_address": f"127.0.0.1:{https_port}",
            "cert_domain": DOMAIN,
        })
        self.addCleanup(base.cleanup)
        daemon = Daemon(base, ["-foreground"], env=self.pebble.daemon_env())
        self.addCleanup(daemon.kill)
        daemon.wait_for(f"[Web] Listening on 127.0.0.1:{https_port}")
        self.relay.release()

        deadline = time.monotonic() + 60
        outcome = None
        while outcome is None and time.monotonic() < deadline:
            outcome = next((l for l in list(daemon.lines)
                            if f"Obtained certificate for {DOMAIN}" in l
                            or "Failed in obtaining certificate" in l), None)
            time.sleep(0.2)
        self.assertIsNotNone(outcome, "no issuance finished\n" + self.logs(daemon))
        self.assertIn("Obtained certificate", outcome, self.logs(daemon))
        self.assertGreaterEqual(self.relay.joined, 1, "pebble validated nothing on the web server")

        # Verified against pebble's root alone; the certificate is put in service right after
        # the line above is logged.
        args = ["--cacert", self.pebble.root_file(),
                "--resolve", f"{DOMAIN}:{https_port}:127.0.0.1", f"https://{DOMAIN}:{https_port}/"]
        deadline = time.monotonic() + 10
        while True:
            rc, status, headers, body, diag = curl(*args)
            if rc == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        self.assertEqual((rc, status), (0, 200), diag + "\n" + self.logs(daemon))
        self.assertIn(LOGIN_MARK, body)
        self.assertRegex(diag, r"issuer: .*Pebble", diag)
        self.assertIn("Secure", cookie_attributes(headers, "csrf_token"))

        code = daemon.stop()
        self.assertEqual(code, 0, "\n".join(daemon.lines))


if __name__ == "__main__":
    unittest.main()
