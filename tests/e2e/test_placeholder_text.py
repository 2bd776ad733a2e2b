"""Text that reads like an attachment placeholder is the sender's text, not an attachment.

An archived message keeps each stored attachment as the placeholder "X-Korvid-AUID:<AUID>" in
its part. A sender may write that same text into a body or an inline text part; the rebuilt
message must show the text as sent, never another message's attachment, and verify must find
nothing wrong with it.
"""

import email
import email.policy
import os
import smtplib
import subprocess
import unittest
from email.message import EmailMessage, MIMEPart

from harness import KORVIDCTL, BaseDir, free_port, run
from test_archiving import (host_domain, query, settings, start_daemon, wait_archived)
from test_postfix_relay import ARCHIVE_DOMAIN

REAL = os.urandom(30000)


def leaf_payloads(raw):
    """The decoded content of every leaf part. A message archiving rewrote (to put in a
    placeholder) has the line breaks of its text parts written as LF, so text compares by
    lines."""
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    out = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        if part.get_content_maintype() == "text":
            payload = payload.replace(b"\r\n", b"\n")
        out.append(payload)
    return out


class PlaceholderText(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.base = BaseDir(settings=settings(self.port))
        self.addCleanup(self.base.cleanup)
        self.daemon = start_daemon(self.base)
        self.addCleanup(self.daemon.kill)
        host_domain(self.base)
        self.n = 0

    def send(self, msg):
        self.n += 1
        msg["From"] = "alice@example.com"
        msg["To"] = "bob@example.com"
        msg["Message-ID"] = f"<placeholder-{self.n}-{os.getpid()}@example.com>"
        msg["Date"] = "Tue, 03 Mar 2026 10:00:00 +0000"
        raw = msg.as_bytes(policy=email.policy.SMTP)
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("sender.example.com")
            client.mail("alice@example.com")
            client.rcpt(f"archive@{ARCHIVE_DOMAIN}")
            code, text = client.data(raw)
        self.assertEqual(code, 250, text)
        return text.decode().rsplit("saved as ", 1)[1].split()[0], raw

    def rebuilt(self, huid):
        r = subprocess.run([KORVIDCTL, "message", huid], capture_output=True, timeout=120,
                           env={**os.environ, "KORVID_BASE_DIR": self.base.path})
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_placeholder_text_comes_back_as_sent(self):
        with_attachment = EmailMessage()
        with_attachment["Subject"] = "the real attachment"
        with_attachment.set_content("See the attachment.\n")
        with_attachment.add_attachment(REAL, maintype="application", subtype="octet-stream",
                                       filename="real.bin")
        first, first_raw = self.send(with_attachment)
        self.assertTrue(wait_archived(self.base, [first]), "\n".join(self.daemon.lines))
        auids = [r[0] for r in query(self.base, "attachments.db", "SELECT auid FROM attachments")]
        self.assertEqual(len(auids), 1)

        texts = [f"X-Korvid-AUID:{auids[0]}", "X-Korvid-AUID:12",
                 "X-Korvid-AUID:99999999999999999999999999", "X-Korvid-AUID: see the docs"]
        sent = {}
        for text in texts:
            for cte in ("7bit", "quoted-printable", "base64"):
                single = EmailMessage()
                single["Subject"] = f"single {cte} {text}"
                single.set_content(text + "\n", cte=cte)
                huid, raw = self.send(single)
                sent[huid] = raw
            multi = EmailMessage()
            multi["Subject"] = f"multipart {text}"
            multi.set_content("The text below is mine.\n")
            multi.make_mixed()
            for cte in ("8bit", "quoted-printable", "base64"):
                extra = MIMEPart()
                extra.set_content(text + "\n", subtype="markdown", cte=cte)
                multi.attach(extra)
            multi.add_attachment(REAL, maintype="application", subtype="octet-stream",
                                 filename="again.bin")
            huid, raw = self.send(multi)
            sent[huid] = raw
        self.assertTrue(wait_archived(self.base, list(sent)), "\n".join(self.daemon.lines))

        for huid, raw in sent.items():
            with self.subTest(huid=huid):
                out = self.rebuilt(huid)
                self.assertEqual(leaf_payloads(out), leaf_payloads(raw))
                self.assertEqual(out.count(b"X-Korvid-AUID:"), raw.count(b"X-Korvid-AUID:"))
        self.assertEqual(leaf_payloads(self.rebuilt(first)), leaf_payloads(first_raw))

        verify = run([KORVIDCTL, "verify"], base=self.base, timeout=120)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)


if __name__ == "__main__":
    unittest.main()
