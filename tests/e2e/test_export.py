"""An auditor exports the result of a search from Chromium: the archive holds every message of
the search in date order, each byte for byte as it was sent over SMTP, under the names the
archive promises; deleting the export removes its file and row. Refusals over HTTP: an empty
search, a search without result, another user's export."""

import hashlib
import json
import os
import re
import sqlite3
import subprocess
import tarfile
import time
import unittest

from email.message import EmailMessage
from email.utils import format_datetime
import datetime

from harness import BUILD_DIR, KORVIDCTL, archiving_daemon, free_port, require, saved_huid, send_message
from webclient import Browser

HERE = os.path.dirname(os.path.abspath(__file__))
AUDITOR_PASSWORD = "Auditor-password-for-export-1"
COUNT = 120


def message(i):
    m = EmailMessage()
    m["From"] = f"Sender {i} <sender{i % 7}@example.com>"
    m["To"] = "Team <team@example.com>"
    m["Subject"] = f"Ledger entry {i}"
    # Dates in the opposite order of sending, so that the archive's order is the date's.
    when = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(
        hours=COUNT - i)
    m["Date"] = format_datetime(when)
    m["Message-ID"] = f"<ledger-{i}@example.com>"
    m.set_content(f"Ledger entry {i} for the auditors.\n")
    if i % 10 == 0:
        m.add_attachment(os.urandom(3000), maintype="application", subtype="pdf",
                         filename=f"entry-{i}.pdf")
    return m


class Export(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.path.exists("/usr/bin/chromium"), "chromium", "scripts/install-deps installs it")
        port = free_port()
        cls.base, cls.daemon = archiving_daemon(port)
        r = subprocess.run([KORVIDCTL, "account", "password", "auditor"],
                           input=AUDITOR_PASSWORD + "\n",
                           env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        with open(cls.base.join("settings.json")) as f:
            cls.url = "http://" + json.load(f)["web_bind_address"]
        cls.sent = {}  # HUID -> (date order, bytes as received)
        for i in range(COUNT):
            raw = re.sub(rb"(?<!\r)\n", b"\r\n", message(i).as_bytes())
            code, text = send_message(port, raw)
            assert code == 250, text
            cls.sent[saved_huid(text)] = (COUNT - i, raw)
        cls.auditor = Browser(cls.url)
        assert cls.auditor.sign_in("auditor", AUDITOR_PASSWORD)[0] == 302
        deadline = time.time() + 120
        while cls.total({"keyword": "ledger"}) != COUNT:
            assert time.time() < deadline, "the messages were not searchable within two minutes"
            time.sleep(0.5)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()

    @classmethod
    def total(cls, form):
        _, _, body = cls.auditor.request("POST", "/search/ssr/emails", form)
        m = re.search(r'data-total="(\d+)"', body)
        return int(m.group(1)) if m else None

    def exports(self):
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            return db.execute("SELECT id, requester, finished, failed FROM exports").fetchall()

    def test_export_from_the_page_is_every_message_as_sent(self):
        artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "export")
        r = subprocess.run(["node", os.path.join(HERE, "web", "export_flow.mjs"), self.url,
                            artefacts, AUDITOR_PASSWORD, "ledger"],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-4000:])
        report = json.loads(r.stdout)
        self.assertEqual(report["total"], COUNT)
        self.assertEqual(report["notice"], "Exporting.")
        for key in ("console", "failed", "offsite", "bad", "dialogs"):
            self.assertEqual(report["seen"][key], [], key)
        m = re.fullmatch(r"auditor-(\d+)\.tar", report["name"])
        self.assertTrue(m, report["name"])
        with tarfile.open(report["file"]) as tar:
            members = tar.getmembers()
            self.assertEqual(members[0].name, f"auditor-{m.group(1)}")
            self.assertTrue(members[0].isdir())
            files = members[1:]
            self.assertEqual(len(files), COUNT)
            by_date = sorted(self.sent.items(), key=lambda kv: kv[1][0])
            for n, (member, (huid, (_, raw))) in enumerate(zip(files, by_date), start=1):
                self.assertEqual(member.name, f"auditor-{m.group(1)}/{n}-{huid}.eml")
                data = tar.extractfile(member).read()
                self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(raw).hexdigest(),
                                 member.name)
        # Deleted from the page: no row, no file.
        self.assertEqual(self.exports(), [])
        self.assertFalse(os.path.exists(self.base.join("export", report["name"])))

    def test_refusals(self):
        def create(form):
            _, _, body = self.auditor.request("POST", "/export", form)
            return body

        self.assertIn("The form could not be read", create({"match_type": "phrase"}))
        self.assertIn("No email found.", create({"keyword": "nothing-matches-this"}))
        status, headers, _ = self.auditor.request("GET", "/export/0")
        self.assertEqual(headers.get("Location"), "/?msg=INVALID_EXPORT")
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            db.execute("INSERT INTO exports (requester, search_params, created_at, expires_at)"
                       " VALUES ('someone-else', '{}', 0, 9999999999)")
            other = db.execute("SELECT max(id) FROM exports").fetchone()[0]
        status, headers, _ = self.auditor.request("GET", f"/export/{other}")
        self.assertEqual(headers.get("Location"), "/?msg=PERMISSION_DENIED")
        for method, path in (("POST", f"/export/abort/{other}"), ("DELETE", f"/export/{other}")):
            _, _, body = self.auditor.request(method, path, {})
            self.assertEqual(json.loads(body)["_success"], False, path)
            self.assertIn("Permission denied.", json.loads(body)["html"])


if __name__ == "__main__":
    unittest.main()
