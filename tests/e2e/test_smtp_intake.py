"""A mail server hands korvidd copies of mail over SMTP: swaks against the running daemon."""

import os
import shutil
import sqlite3
import subprocess
import unittest

from harness import BaseDir, Daemon, free_port

ARCHIVE_DOMAIN = "archive.example.test"


def swaks(port, *args):
    cmd = ["swaks", "--server", "127.0.0.1", "--port", str(port),
           "--to", f"archive@{ARCHIVE_DOMAIN}", "--helo", "mx.example.com", *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


@unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
class SmtpIntake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.base = BaseDir(settings={
            "smtpd_bind_address": f"127.0.0.1:{cls.port}",
            "web_bind_address": f"127.0.0.1:{free_port()}",
            "web_https_bind_address": f"127.0.0.1:{free_port()}",
            "archiving_domain": ARCHIVE_DOMAIN,
            "archiving_with_host_ip": False,
        })
        cls.daemon = Daemon(cls.base, ["-foreground"])
        cls.daemon.wait_for("is running.")
        with sqlite3.connect(cls.base.join("db", "settings.db")) as db:
            db.execute("INSERT INTO domains (domain, active) VALUES ('example.com', 1)")

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.stop()
        cls.base.cleanup()
        assert code == 0, "\n".join(cls.daemon.lines)

    def queued(self):
        db = sqlite3.connect(self.base.join("db", "smtp_queue.db"))
        try:
            return db.execute("SELECT COUNT(*) FROM smtp_queue").fetchone()[0]
        finally:
            db.close()

    def test_saved_once_then_discarded_as_duplicate(self):
        before = self.queued()
        args = ["--from", "alice@example.com",
                "--header", "Message-Id: <e2e-dup-1@example.com>",
                "--header", "Subject: quarterly figures", "--body", "see attached"]
        first = swaks(self.port, *args)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assertRegex(first.stdout, r"<-  250 2\.0\.0 saved as \d+")
        again = swaks(self.port, *args)
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertIn("250 2.0.0", again.stdout)
        self.assertIn("discard (duplicate message)", again.stdout)
        self.assertEqual(self.queued(), before + 1)

    def test_rcpt_other_than_archiving_address_gets_451(self):
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.port),
                            "--to", "someone@example.com", "--from", "alice@example.com",
                            "--quit-after", "RCPT"], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("451 4.0.0 invalid archiving address: someone@example.com", r.stdout)

    def test_no_hosted_participant_is_refused_with_554(self):
        r = swaks(self.port, "--from", "bob@elsewhere.test",
                  "--header", "Message-Id: <e2e-foreign@elsewhere.test>")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("554 5.7.1", r.stdout)

    def test_unparseable_message_is_refused_with_554(self):
        r = swaks(self.port, "--from", "alice@example.com", "--data", "no headers at all\n")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("554 5.7.1", r.stdout)


if __name__ == "__main__":
    unittest.main()
