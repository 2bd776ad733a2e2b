"""A mail server hands korvidd copies of mail over SMTP: swaks against the running daemon."""

import os
import re
import sqlite3
import subprocess
import time
import unittest

from harness import (ARCHIVE_DOMAIN, KORVIDCTL, BaseDir, Daemon, accepted_huids, archiving_settings,
                     free_port, require_program, run)


def swaks(port, *args):
    cmd = ["swaks", "--server", "127.0.0.1", "--port", str(port),
           "--to", f"archive@{ARCHIVE_DOMAIN}", "--helo", "mx.example.com", *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


class SmtpIntake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_program("swaks", "smtp.apt")
        cls.port = free_port()
        cls.base = BaseDir(settings=archiving_settings(cls.port))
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
        return len(accepted_huids(self.base))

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

    def test_message_is_archived_and_opens_with_openssl(self):
        r = swaks(self.port, "--from", "carol@example.com",
                  "--header", "Message-Id: <e2e-archive-1@example.com>",
                  "--header", "Subject: archived end to end",
                  "--attach-type", "application/pdf", "--attach-name", "report.pdf",
                  "--attach", "@" + os.path.abspath(__file__))
        self.assertEqual(r.returncode, 0, r.stdout)
        huid = re.search(r"saved as (\d+)", r.stdout).group(1)
        path = None
        deadline = time.monotonic() + 60
        while path is None and time.monotonic() < deadline:
            db = sqlite3.connect(self.base.join("db", "messages.db"), timeout=10)
            try:
                row = db.execute("SELECT path FROM messages WHERE huid = ?", (huid,)).fetchone()
            finally:
                db.close()
            path = row[0] if row else None
            if path is None:
                time.sleep(0.2)
        self.assertIsNotNone(path, "\n".join(self.daemon.lines))
        # The blob is the documented format: AES-256-CBC, PBKDF2-SHA256, gzip.
        dec = subprocess.run(
            f"openssl enc -d -aes-256-cbc -pbkdf2 -iter 10000 -md sha256 "
            f"-pass file:{self.base.join('secret.key')} -in {path} | gunzip",
            shell=True, capture_output=True, timeout=60)
        self.assertEqual(dec.returncode, 0, dec.stderr)
        self.assertIn(b"Subject: archived end to end", dec.stdout)
        # The attachment lives in its own blob: its part holds the placeholder line, which names
        # how its base64 was written.
        self.assertRegex(dec.stdout, rb"\r\n\r\nX-Korvid-AUID:\d+ b64=76 crlf\r\n")
        verify = run([KORVIDCTL, "verify"], base=self.base, timeout=120)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        rebuilt = run([KORVIDCTL, "message", huid], base=self.base, timeout=120)
        self.assertEqual(rebuilt.returncode, 0, rebuilt.stderr)
        self.assertNotIn("X-Korvid-AUID:", rebuilt.stdout)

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
