"""Limits at SMTP intake, through the real daemon: message size, header fields, and large
messages that pass through the spool's file on their way to the archive."""

import os
import smtplib
import sqlite3
import subprocess
import time
import unittest

from harness import ARCHIVE_DOMAIN, KORVIDCTL, accepted_huids, archiving_daemon, free_port

MAX_MESSAGE_SIZE = 8 * 1024 * 1024


def message(msg_id, body=b"hello\r\n", extra_headers=b""):
    return (b"From: alice@example.com\r\nTo: bob@example.com\r\n"
            b"Subject: intake limits " + msg_id.encode() + b"\r\n"
            b"Date: Tue, 03 Mar 2026 10:00:00 +0000\r\n"
            b"Message-ID: <" + msg_id.encode() + b"@example.com>\r\n" + extra_headers +
            b"\r\n" + body)


def body_of(size):
    """Text lines, each different, of about `size` bytes."""
    lines, total, i = [], 0, 0
    while total < size:
        line = b"%08d the quick brown fox jumps over the lazy dog %s\r\n" % (i, b"=" * (i % 37))
        lines.append(line)
        total += len(line)
        i += 1
    return b"".join(lines)


class IntakeLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.base, cls.daemon = archiving_daemon(
            cls.port, settings={"max_message_size": MAX_MESSAGE_SIZE})

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.stop()
        cls.base.cleanup()
        assert code == 0, "\n".join(cls.daemon.lines)

    def send(self, raw):
        """(code, text) of the reply to the message's data."""
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as client:
            client.ehlo("sender.example.com")
            client.mail("alice@example.com")
            client.rcpt(f"archive@{ARCHIVE_DOMAIN}")
            try:
                return client.data(raw)
            except smtplib.SMTPDataError as e:
                return e.smtp_code, e.smtp_error

    def queued_bodies_with(self, msg_id):
        db = sqlite3.connect(self.base.join("db", "smtp_queue.db"), timeout=10)
        try:
            return db.execute("SELECT COUNT(*) FROM messages WHERE instr(content, ?) > 0",
                              (f"<{msg_id}@example.com>".encode(),)).fetchone()[0]
        finally:
            db.close()

    def test_size_is_advertised_and_a_larger_message_is_refused(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("sender.example.com")
            self.assertEqual(client.esmtp_features.get("size"), str(MAX_MESSAGE_SIZE))
            code, text = client.mail("alice@example.com", [f"SIZE={MAX_MESSAGE_SIZE + 1}"])
            self.assertEqual((code, text), (552, b"5.3.4 Maximum message size exceeded"))

        before = accepted_huids(self.base)
        code, text = self.send(message("too-large", body_of(MAX_MESSAGE_SIZE + 1024 * 1024)))
        self.assertEqual((code, text), (552, b"5.3.4 Maximum message size exceeded"))
        self.assertEqual(accepted_huids(self.base), before)
        self.assertEqual(self.queued_bodies_with("too-large"), 0)
        self.assertEqual(os.listdir(self.base.join("spool")), [])  # its file never had a name

    def test_too_many_header_fields_is_refused_and_others_are_served(self):
        fields = b"".join(b"X-Filler-%d: x\r\n" % i for i in range(10001 - 5))
        before = accepted_huids(self.base)
        code, text = self.send(message("many-fields", extra_headers=fields))
        self.assertEqual((code, text), (552, b"5.3.4 Too many header fields"))
        self.assertEqual(accepted_huids(self.base), before)
        # The daemon is not busy with that message: another client is served as usual.
        code, text = self.send(message("after-many-fields"))
        self.assertEqual(code, 250, text)
        self.assertIn(b"saved as", text)

    def test_large_message_is_archived_byte_for_byte(self):
        raw = message("large", body_of(5 * 1024 * 1024))
        code, text = self.send(raw)
        self.assertEqual(code, 250, text)
        huid = text.decode().rsplit("saved as ", 1)[1].split()[0]

        archived = False
        deadline = time.monotonic() + 120
        while not archived and time.monotonic() < deadline:
            db = sqlite3.connect(self.base.join("db", "messages.db"), timeout=10)
            try:
                archived = db.execute("SELECT 1 FROM messages WHERE huid = ?", (huid,)).fetchone()
            finally:
                db.close()
            if not archived:
                time.sleep(0.2)
        self.assertTrue(archived, "\n".join(self.daemon.lines))

        r = subprocess.run([KORVIDCTL, "message", huid], capture_output=True, timeout=120,
                           env={**os.environ, "KORVID_BASE_DIR": self.base.path})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), len(raw))
        self.assertTrue(r.stdout == raw, "the archived message differs from the one sent")


if __name__ == "__main__":
    unittest.main()
