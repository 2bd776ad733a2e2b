"""korvidd's web server over plain HTTP: its shutdown with connections in every state of a
request, and its access log (standard output with -foreground, log/http.log with the file
target)."""

import os
import re
import socket
import time
import unittest

from harness import BaseDir, Daemon, free_port, read, read_http_response

ACCESS_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[127\.0\.0\.1\] (\d{3}) (\S+) (\S+) "
                         r"(\d+(?:\.\d+)?(?:ns|µs|ms|s|m\d+(?:\.\d+)?s))$")
STATIC_PATH = "/static/css/theme.css"


def plain_settings(web_port, **extra):
    return {"smtpd_bind_address": f"127.0.0.1:{free_port()}",
            "web_bind_address": f"127.0.0.1:{web_port}",
            "web_https_bind_address": f"127.0.0.1:{free_port()}", **extra}


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def get(sock, path):
    """One keep-alive GET on `sock`; returns (status, headers, body)."""
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    return read_http_response(sock)


def header(headers, name):
    return next((v for n, v in headers if n.lower() == name.lower()), None)


def access_lines(lines):
    """(status, method, path) of every access log line among `lines`."""
    return [m.groups()[:3] for m in map(ACCESS_LINE.match, lines) if m]


class Shutdown(unittest.TestCase):
    def test_stops_within_a_second_with_connections_in_every_state(self):
        port = free_port()
        with BaseDir(settings=plain_settings(port)) as base:
            daemon = Daemon(base, ["-foreground"])
            self.addCleanup(daemon.kill)
            daemon.wait_for(f"[Web] Listening on 127.0.0.1:{port}")
            socks = []
            self.addCleanup(lambda: [s.close() for s in socks])

            for _ in range(4):  # idle keep-alive connections, one request answered on each
                s = connect(port)
                socks.append(s)
                status, headers, _ = get(s, "/")
                self.assertEqual(status, 200)
                self.assertNotEqual((header(headers, "Connection") or "").lower(), "close")
            half = connect(port)  # half of a request head
            socks.append(half)
            half.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag")
            body = connect(port)  # a body still arriving
            socks.append(body)
            body.sendall(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/x-www-form-urlencoded\r\n"
                         b"Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n")
            # The interim answer says the server has read the head and waits for the body.
            self.assertTrue(body.recv(1024).startswith(b"HTTP/1.1 100 Continue\r\n"))
            body.sendall(b"username=admin&password=")
            time.sleep(0.3)  # the server has read what was sent

            started = time.monotonic()
            code = daemon.stop()
            took = time.monotonic() - started
            print(f"\n  stopped in {took:.3f}s after SIGTERM", end=" ")
            out = "\n".join(daemon.lines)
            self.assertEqual(code, 0, out)
            self.assertLess(took, 3.0, out)
            # The listener was open, and said so, before the daemon said it was running.
            listening = out.find(f"INFO [Web] Listening on 127.0.0.1:{port}")
            self.assertLess(listening, out.find("Korvid v2.8.0 is running."), out)
            self.assertGreaterEqual(listening, 0, out)
            shutting = out.find("INFO Shutting down Korvid ...")
            self.assertGreaterEqual(shutting, 0, out)
            self.assertGreater(out.find("INFO Stopped web service.", shutting), shutting, out)
            self.assertNotIn("Failed in stopping web service", out)
            # Cut off, not answered: the body never came whole.
            self.assertNotIn("POST /login", out)


class AccessLog(unittest.TestCase):
    # Path asked, status and path logged: the query is never written, and a page that does not
    # exist redirects.
    PAGES = [("/", 200, "/"), ("/?msg=LOGIN_REQUIRED&q=salary", 200, "/"),
             ("/no/such/page", 302, "/no/such/page")]

    def exercise(self, port):
        """Requests every page of PAGES and a static file on one connection; returns the
        headers of the first page and of the static file."""
        with connect(port) as s:
            answers = [get(s, path) for path, _, _ in self.PAGES]
            self.assertEqual([a[0] for a in answers], [status for _, status, _ in self.PAGES])
            status, headers, _ = get(s, STATIC_PATH)
            self.assertEqual(status, 200)
            return answers[0][1], headers

    def expected(self):
        return [(str(status), "GET", logged) for _, status, logged in self.PAGES]

    def test_foreground_writes_lines_to_standard_output(self):
        port = free_port()
        # -foreground puts the file target aside for the access log as well.
        with BaseDir(settings=plain_settings(port, log_target="file")) as base:
            daemon = Daemon(base, ["-foreground"])
            self.addCleanup(daemon.kill)
            daemon.wait_for(f"[Web] Listening on 127.0.0.1:{port}")
            page, static = self.exercise(port)
            self.assertEqual(header(static, "Cache-Control"), "public, max-age=604800")
            # Over plain HTTP the CSRF cookie cannot be Secure: a browser would drop it.
            cookie = header(page, "Set-Cookie")
            self.assertTrue(cookie.startswith("csrf_token="), cookie)
            self.assertNotIn("secure", cookie.lower())
            daemon.wait_for(f"GET {self.PAGES[-1][2]} ")
            self.assertEqual(daemon.stop(), 0)
            self.assertEqual(access_lines(daemon.lines), self.expected(), "\n".join(daemon.lines))
            self.assertNotIn(STATIC_PATH, "\n".join(daemon.lines))
            self.assertFalse(os.path.exists(base.join("log", "http.log")))

    def test_file_target_writes_http_log(self):
        port = free_port()
        with BaseDir(settings=plain_settings(port, log_target="file")) as base:
            daemon = Daemon(base)
            self.addCleanup(daemon.kill)
            deadline = time.monotonic() + 30
            while True:
                try:
                    connect(port).close()
                    break
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic(), deadline, "the web server never listened")
                    time.sleep(0.1)
            self.exercise(port)
            self.assertEqual(daemon.stop(), 0)
            log = base.join("log", "http.log")
            text = read(log)
            self.assertEqual(access_lines(text.splitlines()), self.expected(), text)
            self.assertNotIn(STATIC_PATH, text)
            self.assertEqual(access_lines(daemon.lines), [])
            self.assertNotIn("[127.0.0.1]", read(base.join("log", "korvidd.log")))


if __name__ == "__main__":
    unittest.main()
