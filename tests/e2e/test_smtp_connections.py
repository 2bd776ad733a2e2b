"""Connection floods against the SMTP listener: one address holding thousands of idle
connections must not keep other mail servers out."""

import smtplib
import subprocess
import sys
import unittest

from harness import ARCHIVE_DOMAIN, accepted_huids, archiving_daemon, free_port

IDLE_CONNECTIONS = 20000
FLOODERS = 2


class ConnectionFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.base, cls.daemon = archiving_daemon(cls.port)

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.stop()
        cls.base.cleanup()
        assert code == 0, "\n".join(cls.daemon.lines)

    def test_idle_flood_from_one_address_leaves_others_served(self):
        # Each flooder process holds its share of the idle connections (a process may hold
        # only so many descriptors), then reports what the first line of each one was.
        flooders = []
        try:
            for _ in range(FLOODERS):
                p = subprocess.Popen([sys.executable, "-c", FLOODER, str(self.port),
                                      str(IDLE_CONNECTIONS // FLOODERS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                flooders.append(p)
                self.assertEqual(p.stdout.readline().strip(), "ready")

            # A mail server at another address delivers as usual while the flood stays open.
            with smtplib.SMTP("127.0.0.1", self.port, source_address=("127.0.0.2", 0),
                              timeout=10) as client:
                client.ehlo("mx.example.com")
                client.sendmail("alice@example.com", [f"archive@{ARCHIVE_DOMAIN}"],
                                "From: alice@example.com\r\nTo: bob@example.com\r\n"
                                "Message-Id: <flood-1@example.com>\r\n"
                                "Subject: during the flood\r\n\r\nstill here\r\n")
            self.assertEqual(len(accepted_huids(self.base)), 1)

            # The flooding address got as many sessions as it may have; every other connection
            # was told to come back later.
            counts = {}
            for p in flooders:
                out, _ = p.communicate("report\n", timeout=120)
                for line in out.splitlines():
                    key, n = line.rsplit(" ", 1)
                    counts[key] = counts.get(key, 0) + int(n)
            self.assertEqual(counts, {
                "220": 50,
                "421 4.7.0 Too many connections, try again later": IDLE_CONNECTIONS - 50})
        finally:
            for p in flooders:
                if p.poll() is None:
                    p.kill()
                    p.wait()


FLOODER = """
import collections, resource, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
conns = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(n)]
print("ready", flush=True)
sys.stdin.readline()
seen = collections.Counter()
for c in conns:
    line = c.makefile("rb").readline().decode().strip()
    seen["220" if line.startswith("220 ") else line] += 1
for k, v in seen.items():
    print(k, v)
"""


if __name__ == "__main__":
    unittest.main()
