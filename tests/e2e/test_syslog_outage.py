"""A remote syslog server that stops answering holds up no SMTP session and no archiving.

The daemon logs to a syslog server over TCP on loopback. Mid-run the server goes away and its
port becomes a black hole (a listener whose backlog is full, so every reconnect waits for its
timeout). Messages sent meanwhile are answered and archived as usual; once the server is back,
the lines logged during the outage arrive, in order, after it.
"""

import os
import socket
import threading
import time
import unittest

from harness import (KORVIDCTL, BaseDir, Daemon, archiving_settings, free_port, run, saved_huid,
                     send_message)
from test_archiving import wait_archived


class SyslogServer:
    """Accepts TCP syslog connections on `port` and keeps every line received."""

    def __init__(self, port):
        self.port = port
        self.lines = []
        self._cond = threading.Condition()
        self._listener = socket.create_server(("127.0.0.1", port), reuse_port=False)
        self._conns = []
        self._stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        buf = b""
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            *complete, buf = buf.split(b"\n")
            with self._cond:
                self.lines.extend(line.decode(errors="replace") for line in complete)
                self._cond.notify_all()

    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(text in line for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def close(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the thread blocked in accept
        except OSError:
            pass
        self._listener.close()
        for conn in self._conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


class BlackHole:
    """A listener on `port` that never accepts, its backlog filled, so a connect hangs."""

    def __init__(self, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(0)
        self.fillers = []
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            self.fillers.append(s)

    def close(self):
        for s in self.fillers:
            s.close()
        self.listener.close()


class SyslogOutage(unittest.TestCase):
    def test_an_unreachable_syslog_server_holds_up_nothing(self):
        smtp_port, syslog_port = free_port(), free_port()
        base = BaseDir(settings=archiving_settings(
            smtp_port, log_target="syslog", log_syslog_server=f"tcp:127.0.0.1:{syslog_port}"))
        self.addCleanup(base.cleanup)
        added = run([KORVIDCTL, "domain", "add", "example.com"], base=base)
        self.assertEqual(added.returncode, 0, added.stdout + added.stderr)

        server = SyslogServer(syslog_port)
        self.addCleanup(server.close)
        daemon = Daemon(base, [])
        self.addCleanup(daemon.kill)
        self.assertTrue(server.wait_for("is running."), "\n".join(daemon.lines))

        server.close()
        hole = BlackHole(syslog_port)
        self.addCleanup(hole.close)

        huids = []
        for n in range(30):
            code, text = send_message(
                smtp_port,
                f"From: alice@example.com\r\nTo: bob@example.com\r\n"
                f"Subject: during the outage {n}\r\nMessage-ID: <outage-{n}-{os.getpid()}"
                f"@example.com>\r\n\r\nbody {n}\r\n", timeout=30)
            self.assertEqual(code, 250, text)
            huids.append(saved_huid(text))
        self.assertTrue(wait_archived(base, huids, timeout=60))

        hole.close()
        back = SyslogServer(syslog_port)
        self.addCleanup(back.close)
        # The lines of the outage arrive once the server is back, in the order they were logged.
        last = f"<outage-29-{os.getpid()}@example.com>"
        self.assertTrue(back.wait_for(last, timeout=120), "\n".join(back.lines[-20:]))
        enqueued = [line for line in back.lines if "Enqueued:" in line and "<outage-" in line]
        numbers = [int(line.split("<outage-", 1)[1].split("-", 1)[0]) for line in enqueued]
        self.assertEqual(numbers, list(range(30)))


if __name__ == "__main__":
    unittest.main()
