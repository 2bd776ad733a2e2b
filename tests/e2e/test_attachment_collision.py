"""An attachment cannot be replaced by a forgery that shares its AUID.

The AUID is a 64-bit hash that can be forged. Here the forgery "came first": its row (with its
own SHA-256) and its blob are written into the stores before the real contract arrives, as
archiving a forged content with the contract's AUID would have left them. The contract is then
stored under the next AUID, its message names that one, and `korvidctl message` returns it.
"""

import ctypes
import ctypes.util
import email
import email.policy
import hashlib
import os
import re
import smtplib
import sqlite3
import subprocess
import time
import unittest
from email.message import EmailMessage

from harness import ARCHIVE_DOMAIN, KORVIDCTL, archiving_daemon, free_port, run



def xxh64(data):
    """XXH64 with seed 0, as the archive computes an AUID, from the system's libxxhash."""
    name = ctypes.util.find_library("xxhash") or "libxxhash.so.0"
    lib = ctypes.CDLL(name)
    lib.XXH64.restype = ctypes.c_uint64
    lib.XXH64.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]
    return lib.XXH64(data, len(data), 0)


class ForgedAUIDCannotReplaceAttachment(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.base, self.daemon = archiving_daemon(self.port)
        self.addCleanup(self.base.cleanup)
        self.addCleanup(self.daemon.kill)

    def send(self, msg):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("mx.example.com")
            self.assertEqual(client.mail("alice@example.com")[0], 250)
            self.assertIn(client.rcpt(f"archive@{ARCHIVE_DOMAIN}")[0], (250, 251))
            code, text = client.data(msg.as_bytes())
        m = re.search(rb"saved as (\d+)", text)
        self.assertEqual(code, 250, text)
        self.assertIsNotNone(m, text)
        return m.group(1).decode()

    def rows(self, sql, *args):
        with sqlite3.connect(self.base.join("db", "attachments.db"), timeout=10) as db:
            return db.execute(sql, args).fetchall()

    def plant(self, auid, content):
        """Writes `content` as the blob and row of `auid`, in the stored format."""
        path = self.base.join("archive", "planted", f"{auid}.att.nocomp.enc")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        r = subprocess.run(
            ["openssl", "enc", "-e", "-aes-256-cbc", "-pbkdf2", "-iter", "10000", "-md", "sha256",
             "-salt", "-pass", "file:" + self.base.join("secret.key"), "-out", path],
            input=content, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with sqlite3.connect(self.base.join("db", "attachments.db"), timeout=10) as db:
            db.execute(
                "INSERT INTO attachments (auid, path, date, size, archived_size, last_seen, sha256)"
                " VALUES (?, ?, 1, ?, ?, 1, ?)",
                (str(auid), path, len(content), os.path.getsize(path),
                 hashlib.sha256(content).hexdigest()))
        return path

    def contract(self, tag):
        msg = EmailMessage()
        msg["From"] = "alice@example.com"
        msg["To"] = "bob@example.com"
        msg["Subject"] = f"Signed contract {tag}"
        msg["Date"] = "Tue, 03 Mar 2026 10:00:00 +0000"
        msg["Message-ID"] = f"<contract-{tag}-{time.time_ns()}@example.com>"
        msg.set_content("The contract is attached.\n")
        msg.add_attachment(self.real, maintype="application", subtype="octet-stream",
                           filename="contract.bin")
        return msg

    def attachments_of(self, huid):
        r = run([KORVIDCTL, "message", huid], base=self.base, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        parsed = email.message_from_string(r.stdout, policy=email.policy.default)
        return [part.get_content() for part in parsed.iter_attachments()]

    def test_real_content_is_stored_under_the_next_auid(self):
        self.real = b"Contract: ACME pays 1,000,000 EUR. " + os.urandom(64)
        forged = b"Contract: ACME pays 1 EUR. " + os.urandom(64)
        auid = xxh64(self.real)
        forged_path = self.plant(auid, forged)
        forged_row = self.rows("SELECT * FROM attachments WHERE auid = ?", str(auid))

        huid = self.send(self.contract("one"))
        self.daemon.wait_for(f"[{huid}] Archived.", timeout=120)
        self.daemon.wait_for(f"AUID collision: attachment content differs from the one stored "
                             f"under AUID={auid}; stored under AUID={auid + 1}.", timeout=5)
        self.assertEqual(self.attachments_of(huid), [self.real])
        self.assertEqual(self.rows("SELECT sha256 FROM attachments WHERE auid = ?", str(auid + 1)),
                         [(hashlib.sha256(self.real).hexdigest(),)])
        self.assertEqual(self.rows("SELECT * FROM attachments WHERE auid = ?", str(auid)),
                         forged_row)

        # Another copy of the contract is a duplicate of the content stored above the forgery.
        again = self.send(self.contract("two"))
        self.daemon.wait_for(f"[{again}] Archived.", timeout=120)
        self.daemon.wait_for(f"[{again}] Duplicate attachment: AUID={auid + 1},", timeout=5)
        self.assertEqual(self.attachments_of(again), [self.real])
        self.assertEqual(self.rows("SELECT COUNT(*) FROM attachments"), [(2,)])

        # Verify finds the contract's row sound; the planted forgery, which does not really hash
        # to the AUID it holds, is the one problem.
        verify = run([KORVIDCTL, "verify"], base=self.base, timeout=120)
        out = verify.stdout + verify.stderr
        self.assertIn(f"problem: attachment {auid}: {forged_path}: content does not hash", out)
        self.assertIn("attachments: 2, placeholders: 2, problems: 1", out)

        self.assertEqual(self.daemon.stop(), 0, "\n".join(self.daemon.lines))


if __name__ == "__main__":
    unittest.main()
