#!/usr/bin/env python3
"""Checks of the benchmark corpus: the same seed gives the same bytes, and the archive's own
parser (korvidctl parse, when built) reads every message without warnings, finds a hosted
participant in each, and sees the shared attachments as the same content.

KORVID_BUILD_DIR names the build directory holding cmd/korvidctl/korvidctl (default: build).
"""

import collections
import email
import email.policy
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(HERE, "..", "..", "tests", "e2e"))
import generate  # noqa: E402
from harness import require  # noqa: E402

BUILD = os.environ.get("KORVID_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
KORVIDCTL = os.path.join(BUILD, "cmd", "korvidctl", "korvidctl")
COUNT = 400


def messages(path):
    with open(os.path.join(path, "messages.bin"), "rb") as data, \
            open(os.path.join(path, "index.txt")) as index:
        for line in index:
            off, length = map(int, line.split())
            data.seek(off)
            yield data.read(length)


class CorpusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = os.path.join(cls.tmp.name, "a")
        cls.manifest = generate.generate(5, COUNT, cls.dir)
        cls.raw = list(messages(cls.dir))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_same_seed_same_bytes_other_seed_other_bytes(self):
        def digest(path):
            with open(os.path.join(path, "messages.bin"), "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()

        again = os.path.join(self.tmp.name, "b")
        generate.generate(5, COUNT, again)
        self.assertEqual(digest(self.dir), digest(again))
        other = os.path.join(self.tmp.name, "c")
        generate.generate(6, COUNT, other)
        self.assertNotEqual(digest(self.dir), digest(other))
        self.assertFalse([n for n in os.listdir(self.tmp.name) if ".tmp-" in n])

    def test_shape(self):
        m = self.manifest
        self.assertEqual(len(self.raw), COUNT)
        self.assertEqual(sum(map(len, self.raw)), m["bytes"])
        self.assertGreaterEqual(m["min_bytes"], 2_000)
        self.assertLessEqual(m["max_bytes"], 2_100_000)
        self.assertTrue(12_000 < m["median_bytes"] < 30_000, m["median_bytes"])
        self.assertLess(m["distinct_attachments"], m["attachments"])
        ids, kinds, langs = set(), collections.Counter(), collections.Counter()
        for raw in self.raw:
            self.assertNotIn(b"\n", raw.replace(b"\r\n", b""), "bare LF")
            self.assertTrue(all(len(line) <= 998 for line in raw.split(b"\r\n")))
            msg = email.message_from_bytes(raw, policy=email.policy.compat32)
            ids.add(msg["Message-ID"])
            self.assertGreaterEqual(len(msg.get_all("Received")), 2)
            kinds[msg.get_content_type()] += 1
            for part in msg.walk():
                cs = part.get_content_charset()
                if cs:
                    langs[cs] += 1
        self.assertEqual(len(ids), COUNT)
        for kind in ("text/plain", "text/html", "multipart/alternative", "multipart/mixed"):
            self.assertGreater(kinds[kind], 0, kind)
        for cs in ("utf-8", "iso-8859-1", "gb18030", "iso-2022-jp"):
            self.assertGreater(langs[cs], 0, cs)
        threaded = sum(1 for r in self.raw if b"\r\nIn-Reply-To: " in r)
        lists = sum(1 for r in self.raw if b"\r\nList-Id: " in r)
        self.assertTrue(COUNT * 0.2 < threaded < COUNT * 0.6, threaded)
        self.assertTrue(COUNT * 0.05 < lists < COUNT * 0.35, lists)

    def test_archive_parser_reads_every_message(self):
        require(os.path.exists(KORVIDCTL), KORVIDCTL, "build it (ninja -C build korvidctl)")
        files = []
        for i, raw in enumerate(self.raw):
            path = os.path.join(self.tmp.name, f"m{i}.eml")
            with open(path, "wb") as f:
                f.write(raw)
            files.append(path)
        out = subprocess.run([KORVIDCTL, "parse", *files], capture_output=True, text=True,
                             timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
        self.assertEqual(len(rows), COUNT)
        auids = collections.Counter()
        for row in rows:
            self.assertNotIn("error", row)
            self.assertEqual(row["warnings"], [], row["message_id"])
            domains = {p.split("@")[-1] for p in row["participants"]}
            self.assertTrue(domains & set(generate.HOSTED_DOMAINS), row["participants"])
            for a in row["attachments"]:
                auids[a["auid"]] += 1
        self.assertEqual(len({r["huid"] for r in rows}), COUNT)
        self.assertEqual(sum(auids.values()), self.manifest["attachments"])
        self.assertEqual(len(auids), self.manifest["distinct_attachments"])


if __name__ == "__main__":
    unittest.main()
