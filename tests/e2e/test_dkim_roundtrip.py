"""A DKIM-signed message still verifies once archived and rebuilt, and comes back byte for byte.

The test makes an RSA key with the openssl command, signs each message with python3-dkim
(simple/simple canonicalization, so that any changed byte of the headers or the body breaks the
signature), sends it to the daemon over SMTP, and verifies what `korvidctl message HUID` gives
back against the test's public key, handed to the verifier by a look-up function, not DNS.
Debian's dkim module belongs to /usr/bin/python3, which may not be the interpreter running the
tests, so signing and verifying run there.
"""

import base64
import os
import shutil
import smtplib
import subprocess
import tempfile
import unittest

from harness import ARCHIVE_DOMAIN, KORVIDCTL, archiving_daemon, free_port, run
from test_archiving import wait_archived

SYSTEM_PYTHON = "/usr/bin/python3"
SELECTOR = b"korvid"
DOMAIN = b"example.com"

# Signs or verifies the message on standard input: argv[1] is "sign" (argv[2] the private key
# file) or "verify" (argv[2] the DNS TXT record of the public key).
DKIM_TOOL = r"""
import sys, dkim
data = sys.stdin.buffer.read()
if sys.argv[1] == "sign":
    key = open(sys.argv[2], "rb").read()
    sig = dkim.sign(data, b"korvid", b"example.com", key,
                    canonicalize=(b"simple", b"simple"),
                    include_headers=[b"from", b"to", b"subject", b"date", b"message-id",
                                     b"mime-version", b"content-type"])
    sys.stdout.buffer.write(sig + data)
else:
    record = sys.argv[2].encode()
    def lookup(name, timeout=5):
        return record if name == b"korvid._domainkey.example.com." else None
    sys.exit(0 if dkim.verify(data, dnsfunc=lookup) else 1)
"""


def dkim_available():
    return subprocess.run([SYSTEM_PYTHON, "-c", "import dkim"], capture_output=True).returncode == 0


def wrapped_base64(data, width):
    text = base64.b64encode(data).decode()
    return "".join(text[i:i + width] + "\r\n" for i in range(0, len(text), width))


def message(n, parts):
    """A message with CR LF line endings; `parts` are (headers, body) pairs after a text body."""
    head = (f"From: Alice <alice@example.com>\r\nTo: bob@example.org\r\n"
            f"Subject: signed {n}\r\nDate: Tue, 03 Mar 2026 10:00:00 +0000\r\n"
            f"Message-ID: <dkim-{n}-{os.getpid()}@example.com>\r\nMIME-Version: 1.0\r\n")
    if not parts:
        return (head + "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                "Just text, signed.\r\n").encode()
    out = head + 'Content-Type: multipart/mixed; boundary="dkim-b"\r\n\r\n'
    out += "--dkim-b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
    for headers, body in parts:
        out += "--dkim-b\r\n" + headers + "\r\n" + body
    return (out + "--dkim-b--\r\n").encode()


def attachment(name, encoding, body):
    return (f'Content-Type: application/octet-stream; name="{name}"\r\n'
            f'Content-Disposition: attachment; filename="{name}"\r\n'
            f"Content-Transfer-Encoding: {encoding}\r\n", body)


class DKIMRoundTrip(unittest.TestCase):
    def setUp(self):
        if not dkim_available():
            if os.environ.get("CI") == "true":
                self.fail("python3-dkim is not installed (scripts/install-deps installs it)")
            self.skipTest("python3-dkim is not installed")
        self.tmp = tempfile.mkdtemp(prefix="korvid-dkim-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.key = os.path.join(self.tmp, "dkim.key")
        subprocess.run(["openssl", "genrsa", "-out", self.key, "2048"], check=True,
                       capture_output=True)
        der = subprocess.run(["openssl", "rsa", "-in", self.key, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout
        self.record = "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()
        self.port = free_port()
        self.base, self.daemon = archiving_daemon(self.port)
        self.addCleanup(self.base.cleanup)
        self.addCleanup(self.daemon.kill)

    def dkim(self, *args, data):
        return subprocess.run([SYSTEM_PYTHON, "-c", DKIM_TOOL, *args], input=data,
                              capture_output=True, timeout=60)

    def sign(self, raw):
        r = self.dkim("sign", self.key, data=raw)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def verifies(self, raw):
        return self.dkim("verify", self.record, data=raw).returncode == 0

    def send(self, raw):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as client:
            client.ehlo("sender.example.com")
            client.mail("alice@example.com")
            client.rcpt(f"archive@{ARCHIVE_DOMAIN}")
            code, text = client.data(raw)
        self.assertEqual(code, 250, text)
        return text.decode().rsplit("saved as ", 1)[1].split()[0]

    def test_signed_mail_verifies_after_rebuild(self):
        pdf = b"%PDF-1.4\n" + os.urandom(20000)
        cases = {
            "base64 wrapped at 72": [attachment("a72.pdf", "base64", wrapped_base64(pdf, 72))],
            "base64 wrapped at 76": [attachment("a76.bin", "base64",
                                                wrapped_base64(os.urandom(9000), 76))],
            "8bit body": [attachment("prices.csv", "8bit",
                                     "item;price\r\ncaf\u00e9;3\u20ac\r\n" * 40)],
            "no attachment": [],
        }
        sent = {}
        for n, (name, parts) in enumerate(cases.items()):
            raw = self.sign(message(n, parts))
            self.assertTrue(self.verifies(raw), f"{name}: the signature verifies as sent")
            sent[name] = (self.send(raw), raw)
        self.assertTrue(wait_archived(self.base, [h for h, _ in sent.values()]),
                        "\n".join(self.daemon.lines))

        for name, (huid, raw) in sent.items():
            with self.subTest(name=name):
                r = subprocess.run([KORVIDCTL, "message", huid], capture_output=True, timeout=60,
                                   env={**os.environ, "KORVID_BASE_DIR": self.base.path})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(self.verifies(r.stdout), "the signature verifies after rebuild")
                self.assertEqual(r.stdout, raw)

        # The attachments were stored apart from the messages, which hold placeholders.
        verify = run([KORVIDCTL, "verify"], base=self.base, timeout=120)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("attachments: 3, placeholders: 3, problems: 0", verify.stdout)


if __name__ == "__main__":
    unittest.main()
