"""A message that hides a second SMTP transaction behind a bare-LF dot line, sent to the running
daemon over a raw socket: it must be archived as one message that carries the hidden text."""

import socket
import sqlite3
import time
import unittest

from harness import ARCHIVE_DOMAIN, KORVIDCTL, accepted_huids, archiving_daemon, free_port, run

ARCHIVE = f"archive@{ARCHIVE_DOMAIN}"


class SmtpSmuggling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.base, cls.daemon = archiving_daemon(cls.port)

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.stop()
        cls.base.cleanup()
        assert code == 0, "\n".join(cls.daemon.lines)

    def archived_path(self, huid, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            db = sqlite3.connect(self.base.join("db", "messages.db"), timeout=10)
            try:
                row = db.execute("SELECT path FROM messages WHERE huid = ?", (huid,)).fetchone()
            finally:
                db.close()
            if row:
                return row[0]
            time.sleep(0.2)
        self.fail("message not archived:\n" + "\n".join(self.daemon.lines))

    def test_bare_lf_dot_does_not_end_data(self):
        before = len(accepted_huids(self.base))
        forged = (b"MAIL FROM:<ceo@example.com>\r\n"
                  b"RCPT TO:<" + ARCHIVE.encode() + b">\r\n"
                  b"DATA\r\n"
                  b"From: ceo@example.com\r\nTo: bob@example.com\r\nSubject: forged order\r\n"
                  b"Message-Id: <e2e-smuggled@example.com>\r\n"
                  b"Date: Fri, 17 May 2024 13:00:00 +0000\r\n\r\n"
                  b"smuggled: pay the invoice\r\n")
        carrier = (b"From: alice@example.com\r\nTo: bob@example.com\r\nSubject: carrier\r\n"
                   b"Message-Id: <e2e-carrier@example.com>\r\n"
                   b"Date: Fri, 17 May 2024 13:00:00 +0000\r\n\r\n"
                   b"innocent text\n.\n" + forged + b"\r\n.\r\nQUIT\r\n")
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as c:
            f = c.makefile("rb")

            def reply():
                while True:
                    line = f.readline().decode().rstrip("\r\n")
                    if len(line) < 4 or line[3] != "-":
                        return line

            self.assertTrue(reply().startswith("220 "))
            c.sendall(b"EHLO relay.example.com\r\nMAIL FROM:<alice@example.com>\r\n"
                      b"RCPT TO:<" + ARCHIVE.encode() + b">\r\nDATA\r\n")
            replies = [reply() for _ in range(4)]
            self.assertTrue(replies[3].startswith("354 "), replies)
            c.sendall(carrier)
            saved = reply()
            self.assertRegex(saved, r"^250 2\.0\.0 saved as \d+$")
            # The pipelined QUIT is the next command: nothing of the hidden transaction was one.
            self.assertEqual(reply(), "221 2.0.0 Bye")
            self.assertEqual(f.readline(), b"")
        huid = saved.rsplit(" ", 1)[1]
        self.assertEqual(len(accepted_huids(self.base)), before + 1)
        self.archived_path(huid)
        shown = run([KORVIDCTL, "message", huid], base=self.base, timeout=120)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("Subject: carrier", shown.stdout)
        self.assertIn("MAIL FROM:<ceo@example.com>", shown.stdout)
        self.assertIn("smuggled: pay the invoice", shown.stdout)
        self.assertEqual(len(accepted_huids(self.base)), before + 1)


if __name__ == "__main__":
    unittest.main()
