"""Real mail is often malformed; whatever has a readable header block is archived.

Each fixture holds one fault met in real mail (a space in a header name, a header line that lost
its fold, a repeated charset, conflicting boundaries, an empty part, embedded messages without
headers or starting with ">From ", a NUL in a header name, a blank first line, addresses written
loosely, a journal report whose message has an unclosed angle bracket). Sent through the daemon,
each is accepted, archived, found by a word of its body and rebuilt as it was sent. A message
without any header block is refused permanently.
"""

import os
import re
import subprocess
import time
import unittest

from harness import KORVIDCTL, archiving_daemon, free_port, run, saved_huid, send_message
from test_archiving import wait_archived

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "internal",
                        "parser", "testdata")

# fixture -> a word of its body
ARCHIVED = {
    "header_name_space.eml": "quokka",
    "header_no_colon.eml": "wombat",
    "conflicting_charset.eml": "numbat",
    "two_boundaries.eml": "bilby",
    "empty_part.eml": "potoroo",
    "embedded_no_headers.eml": "bandicoot",
    "embedded_from_line.eml": "dunnart",
    "nul_header_name.eml": "echidna",
    "blank_first_line.eml": "platypus",
    "from_no_brackets.eml": "quoll",
    "carrier_local_parts.eml": "cuscus",
    "journal_unclosed_from.eml": "pademelon",
}


def on_the_wire(raw):
    """The message as an SMTP client sends it: every line ending CR LF."""
    return re.sub(rb"\r\n|\r|\n", b"\r\n", raw)


class MalformedMail(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.base, self.daemon = archiving_daemon(self.port)
        self.addCleanup(self.base.cleanup)
        self.addCleanup(self.daemon.kill)

    def send(self, raw):
        return send_message(self.port, raw)

    def ctl(self, *args):
        r = run([KORVIDCTL, *args], base=self.base, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_readable_mail_is_archived_as_sent(self):
        sent = {}
        for name in ARCHIVED:
            with open(os.path.join(FIXTURES, name), "rb") as f:
                raw = f.read()
            code, text = self.send(raw)
            self.assertEqual(code, 250, f"{name}: {text}")
            sent[name] = saved_huid(text), on_the_wire(raw)

        for name in ("no_headers.eml", "empty.eml"):
            with open(os.path.join(FIXTURES, name), "rb") as f:
                code, _ = self.send(f.read() or b"\r\n")
            self.assertEqual(code // 100, 5, name)

        # A journal report is archived as the message it carries, under that message's HUID.
        queued = [huid for name, (huid, _) in sent.items() if name != "journal_unclosed_from.eml"]
        self.assertTrue(wait_archived(self.base, queued), "\n".join(self.daemon.lines))

        for name, word in ARCHIVED.items():
            with self.subTest(name=name):
                deadline = time.monotonic() + 60
                found = []
                while not found and time.monotonic() < deadline:
                    found = self.ctl("search", "--field", "Body", "--value", word,
                                     "--huids").split()
                    if not found:
                        time.sleep(0.5)
                self.assertEqual(len(found), 1, f"{word}: {found}")
                out = self.message(found[0])
                huid, raw = sent[name]
                if name == "journal_unclosed_from.eml":
                    # The report's boundary follows the message's last line break at once:
                    # the message keeps that line break.
                    inner = raw[raw.index(b"From: Bob"):raw.rindex(b"--j--")]
                    self.assertEqual(on_the_wire(out), inner)
                else:
                    self.assertEqual(found[0], huid)
                    self.assertEqual(out, raw)

        verify = run([KORVIDCTL, "verify"], base=self.base, timeout=120)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

    def message(self, huid):
        r = subprocess.run([KORVIDCTL, "message", huid], capture_output=True, timeout=60,
                           env={**os.environ, "KORVID_BASE_DIR": self.base.path})
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout


if __name__ == "__main__":
    unittest.main()
