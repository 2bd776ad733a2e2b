"""A message whose MIME structure is past the limits is archived whole, never split.

A million empty parts, or parts nested thousands deep, would cost the MIME reader gigabytes. Such
a message is still accepted and archived: its header fields are read, its body is kept exactly as
sent and no part of it is taken out as an attachment. A rebuild gives it back as it was, never
filling text that merely looks like a placeholder with someone else's attachment, and verify has
nothing to say about it.
"""

import base64
import os
import subprocess
import unittest
from email.message import EmailMessage

from harness import KORVIDCTL, archiving_daemon, free_port, run, saved_huid, send_message
from test_archiving import query, wait_archived

REAL = os.urandom(20000)


def header_block(msg_id, content_type):
    return (f"From: alice@example.com\r\nTo: bob@example.com\r\nSubject: {msg_id}\r\n"
            f"Message-ID: <{msg_id}-{os.getpid()}@example.com>\r\n"
            f"Date: Tue, 03 Mar 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            f"Content-Type: {content_type}\r\n\r\n").encode()


class MimeLimits(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.base, self.daemon = archiving_daemon(self.port)
        self.addCleanup(self.base.cleanup)
        self.addCleanup(self.daemon.kill)

    def send(self, raw):
        code, text = send_message(self.port, raw, timeout=300)
        self.assertEqual(code, 250, text)
        return saved_huid(text)

    def rebuilt(self, huid):
        r = subprocess.run([KORVIDCTL, "message", huid], capture_output=True, timeout=300,
                           env={**os.environ, "KORVID_BASE_DIR": self.base.path})
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_messages_past_the_limits_are_kept_whole(self):
        real = EmailMessage()
        real["From"] = "alice@example.com"
        real["To"] = "bob@example.com"
        real["Subject"] = "the real attachment"
        real["Message-ID"] = f"<real-{os.getpid()}@example.com>"
        real.set_content("See the attachment.\n")
        real.add_attachment(REAL, maintype="application", subtype="octet-stream",
                            filename="real.bin")
        first = self.send(real.as_bytes())
        self.assertTrue(wait_archived(self.base, [first]), "\n".join(self.daemon.lines))
        (auid,), = query(self.base, "attachments.db", "SELECT auid FROM attachments")

        # Its parts claim to be that attachment's placeholder.
        claim = base64.b64encode(f"X-Korvid-AUID:{auid}".encode()).decode()
        forged_part = ("--x\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Disposition: attachment; filename=a.bin\r\n"
                       f"Content-Transfer-Encoding: base64\r\n\r\n{claim}\r\n")
        many_body = (forged_part + "--x\r\n\r\n" * 1_000_000 + "--x--\r\n").encode()
        many = header_block("many-parts", "multipart/mixed; boundary=x") + many_body

        depth = 5000
        deep_body = "".join(f"--b{i}\r\nContent-Type: multipart/mixed; boundary=b{i + 1}\r\n\r\n"
                            for i in range(depth))
        deep_body = (deep_body + forged_part.replace("--x", f"--b{depth}")).encode()
        deep = header_block("deep", "multipart/mixed; boundary=b0") + deep_body

        sent = {self.send(many): many_body, self.send(deep): deep_body}
        self.assertTrue(wait_archived(self.base, list(sent), timeout=300),
                        "\n".join(self.daemon.lines))
        self.assertEqual(query(self.base, "attachments.db", "SELECT COUNT(*) FROM attachments"),
                         [(1,)])

        for huid, body in sent.items():
            with self.subTest(huid=huid):
                out = self.rebuilt(huid)
                self.assertTrue(out.endswith(body))
                head = out[:len(out) - len(body)]
                self.assertIn(b"X-Korvid-Kept-Whole: ", head)
                self.assertNotIn(REAL, out)
        self.assertTrue(any("kept whole" in line for line in self.daemon.lines))

        verify = run([KORVIDCTL, "verify"], base=self.base, timeout=300)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)


if __name__ == "__main__":
    unittest.main()
