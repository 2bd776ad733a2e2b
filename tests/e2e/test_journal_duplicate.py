"""An archived message cannot be replaced by a journal report that repeats its headers.

A journal report gets a HUID of its own at SMTP intake, so it is accepted; archiving unwraps it
to the HUID of the message it carries. When that message is archived already, the archive keeps
the original: its blob, its search document and a clean `korvidctl verify`.
"""

import json
import os
import re
import smtplib
import sqlite3
import time
import unittest

from harness import ARCHIVE_DOMAIN, KORVIDCTL, archiving_daemon, free_port, run


HEADERS = ("From: alice@example.com\r\n"
           "To: bob@example.com\r\n"
           "Subject: Signed offer\r\n"
           "Date: Tue, 03 Mar 2026 10:00:00 +0000\r\n"
           "Message-ID: <offer-{tag}@example.com>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain\r\n")
ORIGINAL_BODY = "The agreed price is one hundred euros, sealed with aardvark.\r\n"
FORGED_BODY = "The agreed price is nine hundred euros, sealed with pangolin.\r\n"


def journal_report(inner):
    return ("From: journal@example.com\r\n"
            "To: archive@example.com\r\n"
            "Subject: Journal report\r\n"
            "Date: Tue, 03 Mar 2026 10:05:00 +0000\r\n"
            f"Message-ID: <journal-{time.time_ns()}@example.com>\r\n"
            "X-MS-Journal-Report:\r\n"
            "MIME-Version: 1.0\r\n"
            'Content-Type: multipart/mixed; boundary="J"\r\n'
            "\r\n"
            "--J\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            "Sender: alice@example.com\r\n"
            "Recipient: bob@example.com\r\n"
            "--J\r\n"
            "Content-Type: message/rfc822\r\n"
            "Content-Disposition: attachment\r\n"
            "\r\n"
            f"{inner}"
            "--J--\r\n")


class JournalReportCannotReplaceArchivedMessage(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.base, self.daemon = archiving_daemon(self.port)
        self.addCleanup(self.base.cleanup)
        self.addCleanup(self.daemon.kill)

    def send(self, raw):
        """Delivers `raw` over SMTP; returns the HUID of the "saved as" reply."""
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("mx.example.com")
            self.assertEqual(client.mail("journal@example.com")[0], 250)
            self.assertIn(client.rcpt(f"archive@{ARCHIVE_DOMAIN}")[0], (250, 251))
            code, text = client.data(raw.encode())
        m = re.search(rb"saved as (\d+)", text)
        self.assertEqual(code, 250, text)
        self.assertIsNotNone(m, text)
        return m.group(1).decode()

    def rows(self, db_name, sql):
        path = self.base.join("db", db_name)
        if not os.path.exists(path):
            return []
        with sqlite3.connect(path, timeout=10) as db:
            return db.execute(sql).fetchall()

    def wait_idle(self, timeout=60):
        """Waits until the SMTP queue and the document queue are both empty."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if (not self.rows("smtp_queue.db", "SELECT huid FROM smtp_queue")
                    and not self.rows("fts_doc_queue.db", "SELECT huid FROM fts_docs")):
                return
            time.sleep(0.2)
        self.fail("queues not drained; korvidd:\n" + "\n".join(self.daemon.lines))

    def ctl(self, *args):
        r = run([KORVIDCTL, *args], base=self.base, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def found(self, word):
        out = json.loads(self.ctl("search", "--form", json.dumps({"keyword": word})))
        return [m["Metadata.HUID"] for m in out["Messages"]]

    def test_report_repeating_archived_headers_is_a_duplicate(self):
        headers = HEADERS.format(tag=time.time_ns())
        huid = self.send(headers + "\r\n" + ORIGINAL_BODY)
        self.daemon.wait_for(f"[{huid}] Archived.")
        self.wait_idle()
        self.assertEqual(self.found("aardvark"), [huid])
        original = self.ctl("message", huid)

        report_huid = self.send(journal_report(headers + "\r\n" + FORGED_BODY))
        self.assertNotEqual(report_huid, huid)
        self.wait_idle()

        self.assertEqual(self.ctl("message", huid), original)
        self.assertIn("one hundred euros", original)
        self.assertEqual(self.found("aardvark"), [huid])
        self.assertEqual(self.found("pangolin"), [])
        self.assertEqual(self.rows("messages.db", "SELECT COUNT(*) FROM messages"), [(1,)])
        verify = run([KORVIDCTL, "verify"], base=self.base, timeout=120)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("problems: 0", verify.stdout + verify.stderr)
        self.daemon.wait_for(f"[{report_huid}] Duplicate of archived message {huid}", timeout=5)

        self.assertEqual(self.daemon.stop(), 0, "\n".join(self.daemon.lines))


if __name__ == "__main__":
    unittest.main()
