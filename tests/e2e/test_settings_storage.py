"""The storage and full-text index sections of the settings page, worked by an administrator in
headless Chromium against a running daemon.

Storage: mail delivered by swaks before a switch to S3 (s3rver on loopback) stays on local disk,
mail delivered after it lands in the bucket, and after the switch back on local disk again;
every message downloads byte for byte as it was sent, whichever store holds it. The S3 secret
key never comes back to the browser.

Index language: a change from the page re-indexes a corpus of a few thousand messages in the
background while searching goes on and the section shows the figures; afterwards every message
is found through the new language's stemming. A daemon killed (-9) in the middle of the next
change finishes the re-indexing after it starts again.

Screenshots are kept under <build>/e2e-artefacts/settings-storage/."""

import json
import os
import random
import re
import shutil
import signal
import smtplib
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
from email.message import EmailMessage

from harness import (ARCHIVE_DOMAIN, BUILD_DIR, KORVIDCTL, Daemon, archiving_daemon, free_port,
                     require, require_program)
from webclient import Browser

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
S3RVER = os.path.join(HERE, "node_modules", "s3rver", "bin", "s3rver.js")
ADMIN_PASSWORD = "Admin-password-for-settings-1"
AUDITOR_PASSWORD = "Auditor-password-for-settings-1"
ARTEFACTS = os.path.join(BUILD_DIR, "e2e-artefacts", "settings-storage")
S3_SECRET = "s3rver-secret-that-never-shows"


def require_browser():
    require(os.path.exists(CHROMIUM), "chromium", "scripts/install-deps installs it")
    require(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
            "playwright-core", "scripts/install-deps runs npm ci in tests/e2e")


def set_passwords(base):
    for name, password in (("admin", ADMIN_PASSWORD), ("auditor", AUDITOR_PASSWORD)):
        r = subprocess.run([KORVIDCTL, "account", "password", name], input=password + "\n",
                           env={**os.environ, "KORVID_BASE_DIR": base.path},
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr


def web_url(base):
    with open(base.join("settings.json")) as f:
        return "http://" + json.load(f)["web_bind_address"]


def flow(url, action, args=None, timeout=600):
    """Runs one action of web/settings_flow.mjs; returns its report."""
    r = subprocess.run(["node", os.path.join(HERE, "web", "settings_flow.mjs"), url, ARTEFACTS,
                        ADMIN_PASSWORD, action, json.dumps(args or {})],
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
    return json.loads(r.stdout)


def start_flow(url, action, args=None):
    return subprocess.Popen(["node", os.path.join(HERE, "web", "settings_flow.mjs"), url,
                             ARTEFACTS, ADMIN_PASSWORD, action, json.dumps(args or {})],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def total_of(html):
    m = re.search(r'data-total="(\d+)"', html)
    return int(m.group(1)) if m else None


class S3rver:
    """s3rver on a free loopback port with the bucket "korvid", its objects under a temporary
    directory; stopped by its PID."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="korvid-s3rver-")
        self.proc = subprocess.Popen(["node", S3RVER, "-d", self.dir, "-a", "127.0.0.1", "-p", "0",
                                      "--configure-bucket", "korvid"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + 30
        seen = ""
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            seen += line
            m = re.search(r"listening on (\S+:\d+)", line)
            if m:
                self.endpoint = "http://" + m.group(1)
                threading.Thread(target=self.proc.stdout.read, daemon=True).start()
                return
            if not line and self.proc.poll() is not None:
                break
        self.stop()
        raise AssertionError("s3rver did not come up: " + seen)

    def objects(self):
        """Keys of the objects in the bucket whose names end like a blob."""
        keys = []
        root = os.path.join(self.dir, "korvid")
        for dirpath, _, files in os.walk(root):
            for f in files:
                rel = os.path.relpath(os.path.join(dirpath, f), root)
                if rel.endswith(".enc") or ".enc._S3rver" in rel:
                    keys.append(rel)
        return keys

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


def ledger_message(i, tag):
    """A message with a PDF attachment, CRLF line ends, as swaks will send it."""
    m = EmailMessage()
    m["From"] = f"Sender {i} <sender{i}@example.com>"
    m["To"] = "Team <team@example.com>"
    m["Subject"] = f"Storage {tag} ledger {i}"
    m["Date"] = "Tue, 03 Mar 2026 10:00:00 +0000"
    m["Message-ID"] = f"<storage-{tag}-{i}@example.com>"
    m.set_content(f"Ledger {tag} {i}, kept wherever the archive stores it.\n")
    m.add_attachment(os.urandom(5000) + tag.encode(), maintype="application", subtype="pdf",
                     filename=f"{tag}-{i}.pdf")
    return re.sub(rb"(?<!\r)\n", b"\r\n", m.as_bytes())


def swaks(port, raw):
    """Delivers `raw` (ending in CRLF) with swaks, which ends the data it is given with a CRLF
    of its own; returns the HUID."""
    with tempfile.NamedTemporaryFile(suffix=".eml") as f:
        f.write(raw[:-2] if raw.endswith(b"\r\n") else raw)
        f.flush()
        r = subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", "--helo", "mx.example.com",
                            "--from", "sender@example.com", "--to", f"archive@{ARCHIVE_DOMAIN}",
                            "--data", "@" + f.name],
                           capture_output=True, text=True, timeout=60)
    m = re.search(r"saved as (\d+)", r.stdout)
    if r.returncode != 0 or not m:
        raise AssertionError(f"swaks failed:\n{r.stdout}\n{r.stderr}")
    return m.group(1)


class StorageSwitch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_browser()
        require_program("swaks", "smtp.apt")
        require(os.path.exists(S3RVER), "s3rver", "scripts/install-deps runs npm ci in tests/e2e")
        cls.s3 = S3rver()
        cls.port = free_port()
        try:
            cls.base, cls.daemon = archiving_daemon(cls.port)
        except BaseException:
            cls.s3.stop()
            raise
        set_passwords(cls.base)
        cls.url = web_url(cls.base)
        cls.auditor = Browser(cls.url)
        assert cls.auditor.sign_in("auditor", AUDITOR_PASSWORD)[0] == 302

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()
        cls.s3.stop()

    def deliver(self, tag, n):
        """Sends n messages; returns {HUID: bytes sent} once all are archived."""
        sent = {swaks(self.port, raw): raw for raw in (ledger_message(i, tag) for i in range(n))}
        deadline = time.time() + 120
        while True:
            with sqlite3.connect(self.base.join("db", "messages.db")) as db:
                paths = dict(db.execute("SELECT huid, path FROM messages").fetchall())
            if all(h in paths for h in sent):
                return sent, {h: paths[h] for h in sent}
            self.assertLess(time.time(), deadline, "messages were not archived in two minutes")
            time.sleep(0.3)

    def assert_downloads(self, sent):
        for huid, raw in sent.items():
            status, _, body = self.auditor.request("GET", f"/download/email/{huid}", raw=True)
            self.assertEqual(status, 200, huid)
            self.assertEqual(body, raw, huid)

    def settings(self):
        with open(self.base.join("settings.json")) as f:
            return json.load(f)

    def test_switch_to_s3_and_back_from_the_page(self):
        local_before, paths = self.deliver("before", 3)
        for p in paths.values():
            self.assertTrue(os.path.isabs(p) and os.path.exists(p), p)

        report = flow(self.url, "storage", {
            "type": "s3", "endpoint": self.s3.endpoint, "region": "us-east-1",
            "bucket": "korvid", "access_key": "S3RVER", "secret_key": S3_SECRET})
        self.assertEqual(report["notices"], ["Updated."])
        self.assertEqual(len(report["asked"]), 1, "the switch asks for confirmation first")
        self.assertIn("S3 bucket korvid", report["inUse"])
        self.assertEqual(report["secretHint"], "No secret key is stored yet.")
        self.assertNotIn(S3_SECRET, report["html"])
        for key in ("console", "failed", "offsite", "bad"):
            self.assertEqual(report["seen"][key], [], key)
        self.assertEqual(self.settings()["storage_type"], "s3")

        in_s3, paths = self.deliver("s3", 3)
        for huid, p in paths.items():
            self.assertTrue(p.startswith("archive/"), p)
            self.assertTrue(any(p in key for key in self.s3.objects()), p)
        self.assert_downloads(local_before)
        self.assert_downloads(in_s3)

        # Saved again with the secret field left empty: the stored key is kept.
        report = flow(self.url, "storage", {
            "type": "s3", "endpoint": self.s3.endpoint, "region": "us-east-1",
            "bucket": "korvid", "access_key": "S3RVER", "secret_key": ""})
        self.assertEqual(report["notices"], ["Updated."])
        self.assertEqual(report["secretHint"], "A secret key is stored. Leave the field empty to keep it.")
        self.assertEqual(self.settings()["s3_secret_key"], S3_SECRET)

        # A bucket that does not exist is refused and changes nothing.
        report = flow(self.url, "storage", {
            "type": "s3", "endpoint": self.s3.endpoint, "region": "us-east-1",
            "bucket": "missing", "access_key": "S3RVER", "secret_key": ""})
        self.assertEqual(report["notices"], [
            "The S3 bucket could not be reached or written with these settings; the storage was "
            "not switched."])
        self.assertEqual(self.settings()["s3_bucket"], "korvid")

        report = flow(self.url, "storage", {"type": "local"})
        self.assertEqual(report["notices"], ["Updated."])
        self.assertIn("Local disk", report["inUse"])
        local_after, paths = self.deliver("after", 2)
        for p in paths.values():
            self.assertTrue(os.path.isabs(p) and os.path.exists(p), p)
        self.assert_downloads(local_before)
        self.assert_downloads(in_s3)
        self.assert_downloads(local_after)

        # After a restart on local disk the objects in S3 are still read.
        self.assertEqual(self.daemon.stop(), 0)
        self.__class__.daemon = Daemon(self.base, ["-foreground"])
        self.daemon.wait_for("is running.")
        self.assert_downloads(in_s3)

    def test_sections_look_right_and_the_sign_in_method_swaps_its_fields(self):
        report = flow(self.url, "look")
        for label, section in report["sections"].items():
            with self.subTest(section=label):
                self.assertEqual(section["axe"], [])
                self.assertFalse(section["overflow"], "wider than the screen")
                for key in ("console", "failed", "offsite", "bad", "dialogs"):
                    self.assertEqual(section["seen"][key], [], key)
        self.assertTrue(report["pop3Gone"])
        self.assertEqual(report["userAuthNotices"], ["Updated."])
        self.assertEqual(report["userAuthSelected"], "imap")
        self.assertEqual(report["imapServer"], "127.0.0.1")
        self.assertEqual(report["tabAfterMethod"], "Save")
        for key in ("console", "failed", "offsite", "bad"):
            self.assertEqual(report["userAuthSeen"][key], [], key)
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            row = db.execute("SELECT auth_method, imap_server, imap_port, imap_use_tls, "
                             "imap_use_ssl FROM auth_config").fetchone()
        self.assertEqual(row, ("imap", "127.0.0.1", 1143, 1, 0))


# Words of the corpus: every subject holds a German plural and a French plural, so that the
# German analyzer finds "Haus" and the French one "cheval", and the standard analyzer neither.
FILLER = ("archive ledger quarterly invoice shipment meeting budget contract review draft "
          "project supplier customer delivery schedule report figures account payment").split()
CORPUS = 3000


def corpus_message(i, rng):
    m = EmailMessage()
    m["From"] = f"Clerk {i % 50} <clerk{i % 50}@example.com>"
    m["To"] = "Office <office@example.com>"
    m["Subject"] = f"Die Häuser und les chevaux {i}"
    m["Date"] = "Wed, 04 Mar 2026 09:00:00 +0000"
    m["Message-ID"] = f"<corpus-{i}@example.com>"
    words = " ".join(rng.choice(FILLER) for _ in range(400))
    m.set_content(f"Corpusword {i}. {words}\n")
    return m


class IndexLanguage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_browser()
        cls.port = free_port()
        cls.base, cls.daemon = archiving_daemon(cls.port)
        set_passwords(cls.base)
        cls.url = web_url(cls.base)
        rng = random.Random(7)
        with smtplib.SMTP("127.0.0.1", cls.port, timeout=60) as client:
            client.ehlo("mx.example.com")
            for i in range(CORPUS):
                client.send_message(corpus_message(i, rng), from_addr="clerk@example.com",
                                    to_addrs=[f"archive@{ARCHIVE_DOMAIN}"])
        cls.auditor = Browser(cls.url)
        assert cls.auditor.sign_in("auditor", AUDITOR_PASSWORD)[0] == 302
        cls.admin = Browser(cls.url)
        assert cls.admin.sign_in("admin", ADMIN_PASSWORD)[0] == 302
        deadline = time.time() + 600
        while cls.search("corpusword") != CORPUS:
            assert time.time() < deadline, "the corpus was not searchable within ten minutes"
            time.sleep(1)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()

    @classmethod
    def search(cls, keyword):
        status, _, body = cls.auditor.request("POST", "/search/ssr/emails", {"keyword": keyword})
        assert status == 200, (status, body[:500])
        return total_of(body)

    def reindexing(self):
        """(old index rows, queued documents) as the stores say."""
        with sqlite3.connect(self.base.join("db", "settings.db"), timeout=10) as db:
            old = db.execute("SELECT COUNT(*) FROM fts_mappings WHERE active = 0 AND has_error = 0"
                             ).fetchone()[0]
        with sqlite3.connect(self.base.join("db", "fts_doc_queue.db"), timeout=10) as db:
            queued = db.execute("SELECT COUNT(*) FROM fts_docs").fetchone()[0]
        return old, queued

    def rows(self):
        with sqlite3.connect(self.base.join("db", "settings.db"), timeout=10) as db:
            return db.execute("SELECT language, active, has_error FROM fts_mappings").fetchall()

    def wait_until_reindexed(self, timeout=600):
        deadline = time.time() + timeout
        while self.reindexing() != (0, 0):
            self.assertLess(time.time(), deadline, f"still re-indexing: {self.reindexing()}")
            time.sleep(0.5)

    def test_1_language_change_from_the_page(self):
        self.assertEqual(self.search("Haus"), 0, "the standard analyzer does not stem")
        started = time.time()
        browser = start_flow(self.url, "language", {"code": "de"})
        searches = []  # (total, re-indexing before, re-indexing after) while it runs
        while browser.poll() is None:
            before = self.reindexing()
            total = self.search("corpusword")
            after = self.reindexing()
            if before != (0, 0) and after != (0, 0):
                searches.append(total)
            time.sleep(0.3)
        out, err = browser.communicate()
        self.assertEqual(browser.returncode, 0, out[-2000:] + err[-4000:])
        took = time.time() - started
        report = json.loads(out)

        self.assertEqual(report["notices"], ["Updated."])
        self.assertEqual(len(report["asked"]), 1, "the change asks for confirmation first")
        self.assertIn("German / Deutsch", report["inUse"])
        self.assertTrue(report["running"], f"no figures shown while re-indexing ({took:.1f} s)")
        self.assertGreater(report["polls"], 0, "the section did not refresh itself")
        self.assertIn("Every archived message is indexed with this language.", report["final"])
        for key in ("console", "failed", "offsite", "bad"):
            self.assertEqual(report["seen"][key], [], key)
        self.assertTrue(searches, f"no search ran while re-indexing ({took:.1f} s)")
        self.assertTrue(all(0 <= t <= CORPUS for t in searches), searches)

        self.wait_until_reindexed()
        self.assertEqual(self.search("corpusword"), CORPUS)
        self.assertEqual(self.search("Haus"), CORPUS, "German stemming finds the plural")
        self.assertEqual(self.rows(), [("de", 1, 0)])

    def test_2_killed_during_reindexing_finishes_after_restart(self):
        status, headers, body = self.admin.request("POST", "/settings/ssr/analyzer",
                                                   {"language": "fr"})
        self.assertEqual((status, headers.get("Location")),
                         (303, "/settings/ssr/analyzer?msg=UPDATED"), body[:500])
        # Killed once documents have left the old index for the queue, before the old index is
        # empty: both the queue and the rest of the old index must survive.
        deadline = time.time() + 120
        left = self.reindexing()
        while left[1] == 0 and left[0] > 0 and time.time() < deadline:
            time.sleep(0.05)
            left = self.reindexing()
        self.daemon.kill()
        self.assertEqual(left[0], 1, f"re-indexing ended before the kill: {left}")
        self.assertGreater(left[1], 0, f"nothing was queued before the kill: {left}")
        self.assertIn(("fr", 1, 0), self.rows())

        self.__class__.daemon = Daemon(self.base, ["-foreground"])
        self.daemon.wait_for("is running.")
        self.wait_until_reindexed()
        self.assertEqual(self.rows(), [("fr", 1, 0)])
        self.assertEqual(self.search("corpusword"), CORPUS)
        self.assertEqual(self.search("cheval"), CORPUS, "French stemming finds the plural")
        # The admin's session outlived the restart; the section says all is indexed.
        status, _, body = self.admin.request("GET", "/settings/ssr/analyzer")
        self.assertEqual(status, 200)
        self.assertIn("Every archived message is indexed with this language.", body)
        self.assertNotIn("hx-trigger=\"every", body)


if __name__ == "__main__":
    unittest.main()
