"""The search page, the reading pane, the mailbox browser and downloads, on a daemon holding mail
sent over SMTP, in headless Chromium and over plain HTTP: what each kind of user finds, what
they may read, what a hostile message can do (nothing), and that downloads return the bytes
that were sent. Screenshots are kept under <build>/e2e-artefacts/search/."""

import hashlib
import http.server
import json
import os
import re
import shutil
import sqlite3
import subprocess
import threading
import time
import unittest
import urllib.parse

import search_corpus
from dovecot import Dovecot, require_dovecot
from harness import (BUILD_DIR, KORVIDCTL, archiving_daemon, free_port, require, saved_huid,
                     send_message)
from webclient import Browser

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
AUDITOR_PASSWORD = "Auditor-password-for-search-1"
ADMIN_PASSWORD = "Admin-password-for-search-1"
END_USER, END_USER_PASSWORD = "ann@example.com", "Ann-mailbox-password-1"


class Recorder:
    """An HTTP server on another loopback address (another origin than the daemon's) that
    records every path asked of it: the "remote" host of the hostile message."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
        self.origin = f"http://127.0.0.2:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def total_of(html):
    m = re.search(r'id="result-list"[^>]*data-total="(\d+)"', html)
    return int(m.group(1)) if m else None


def huids_of(html):
    return re.findall(r'data-huid="(\d+)"', html.split('id="result-list"', 1)[-1])


class SearchPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.path.exists(CHROMIUM), "chromium", "scripts/install-deps installs it")
        require(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                "playwright-core", "scripts/install-deps runs npm ci in tests/e2e")
        require_dovecot()
        cls.dovecot = Dovecot({END_USER: END_USER_PASSWORD})
        cls.remote = Recorder()
        port = free_port()
        cls.base, cls.daemon = archiving_daemon(port)
        for name, password in (("admin", ADMIN_PASSWORD), ("auditor", AUDITOR_PASSWORD)):
            r = subprocess.run([KORVIDCTL, "account", "password", name], input=password + "\n",
                               env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
        with sqlite3.connect(cls.base.join("db", "settings.db")) as db:
            db.execute("DELETE FROM auth_config")
            db.execute(
                "INSERT INTO auth_config (auth_method, imap_server, imap_port, imap_use_tls,"
                " imap_use_ssl, imap_not_verify_cert, imap_timeout) VALUES"
                " ('imap', '127.0.0.1', ?, 0, 1, 1, 5)", (cls.dovecot.imaps_port,))
        with open(cls.base.join("settings.json")) as f:
            cls.url = "http://" + json.load(f)["web_bind_address"]

        cls.sent, cls.huid = {}, {}
        for label, message in search_corpus.corpus(cls.remote.origin):
            # What the daemon receives: SMTP carries lines ending in CRLF.
            raw = re.sub(rb"(?<!\r)\n", b"\r\n", message.as_bytes())
            code, text = send_message(port, raw)
            assert code == 250, (label, code, text)
            cls.sent[label], cls.huid[label] = raw, saved_huid(text)
        cls.label = {h: label for label, h in cls.huid.items()}

        cls.auditor = cls.signed_in("auditor", AUDITOR_PASSWORD)
        deadline = time.time() + 120
        while cls.search(cls.auditor, {}) != len(cls.sent):
            assert time.time() < deadline, "the corpus was not searchable within two minutes"
            time.sleep(0.5)

        cls.artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "search")
        shutil.rmtree(cls.artefacts, ignore_errors=True)
        os.makedirs(cls.artefacts)
        with open(os.path.join(cls.artefacts, "..", "search-huids.json"), "w") as f:
            json.dump(cls.huid, f)
        r = subprocess.run(["node", os.path.join(HERE, "web", "search_pages.mjs"), cls.url,
                            cls.artefacts, AUDITOR_PASSWORD, END_USER, END_USER_PASSWORD],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
        cls.report = json.loads(r.stdout)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()
        cls.remote.stop()
        cls.dovecot.stop()

    @classmethod
    def signed_in(cls, user, password):
        b = Browser(cls.url)
        status, headers, _ = b.sign_in(user, password)
        assert status == 302, (user, status)
        return b

    @classmethod
    def search(cls, browser, form, query=""):
        status, _, body = browser.request("POST", "/search/ssr/emails" + query, form)
        assert status == 200, (status, body[:500])
        return total_of(body)

    def auids(self):
        with sqlite3.connect(self.base.join("db", "attachments.db")) as db:
            return [str(r[0]) for r in db.execute("SELECT auid FROM attachments")]

    def labels(self, huids):
        return sorted(self.label[h] for h in huids)

    # ---- In the browser --------------------------------------------------------------------
    def test_pages_load_cleanly_for_each_user_and_width(self):
        pages = self.report["pages"]
        self.assertEqual(sorted(pages), ["auditor-mailboxes-1280", "auditor-mailboxes-390",
                                         "auditor-search-1280", "auditor-search-390",
                                         "enduser-search-1280", "enduser-search-390"])
        for label, page in pages.items():
            with self.subTest(page=label):
                self.assertEqual(page["status"], 200)
                for key in ("console", "failed", "offsite", "bad", "dialogs", "axe"):
                    self.assertEqual(page[key], [], f"{label}: {key}")
                self.assertTrue(os.path.exists(os.path.join(self.artefacts, label + ".png")))
        self.assertIn("Mailboxes", pages["auditor-search-1280"]["nav"])
        self.assertNotIn("Mailboxes", pages["enduser-search-1280"]["nav"])

    def test_auditor_searches(self):
        s = self.report["searches"]
        digests_on_4th = [f"digest-{i}" for i in range(40) if 1 + (i % 25) == 4]
        cases = {
            "keyword": ["hostile", "report"],
            "phrase": ["report"],
            "sender": ["salary"],
            "recipient": ["salary"],
            "dates": sorted(["salary"] + digests_on_4th),
            "pdf": ["report"],
        }
        for name, want in cases.items():
            with self.subTest(search=name):
                self.assertEqual(self.labels(s[name]["huids"]), sorted(want))
                self.assertEqual(s[name]["total"], len(want))
        # Checking a type checks "any attachment" with it.
        self.assertTrue(s["typeOnlyRow"])
        self.assertEqual(s["latest"]["total"], len(self.sent))
        self.assertEqual((s["page1"]["total"], len(s["page1"]["huids"])), (len(self.sent), 30))
        self.assertEqual(len(s["page2"]["huids"]), len(self.sent) - 30)
        self.assertEqual(s["page2"]["range"], f"31-{len(self.sent)} of {len(self.sent)} messages")
        self.assertFalse(set(s["page1"]["huids"]) & set(s["page2"]["huids"]))

    def test_conversation_keyboard_and_phone(self):
        c = self.report["checks"]
        self.assertEqual(sorted(self.labels(c["thread"])), [f"thread-{i}" for i in range(5)])
        self.assertEqual(self.label[c["thread"][0]], "thread-0")
        self.assertIn("Message-Id", c["headers"])
        self.assertEqual(c["keyboard"]["focused"], c["keyboard"]["rows"][1])
        self.assertTrue(c["phonePane"])
        self.assertTrue(c["phonePaneClosed"])
        self.assertEqual(self.labels(c["mailbox"]["huids"]), ["salary"])

    def test_hostile_message_is_inert(self):
        h = self.report["checks"]["hostile"]
        # No script, no form, no top navigation, no same origin for the message's HTML.
        self.assertEqual(h["sandbox"], "allow-popups allow-popups-to-escape-sandbox")
        self.assertFalse(h["reachable"])
        self.assertEqual(h["scripts"], 0)
        self.assertEqual(h["inlineImages"], 1)
        self.assertGreater(h["marks"], 0)
        self.assertNotIn("<script", h["subjectHTML"])
        self.assertIn("&lt;script&gt;", h["subjectHTML"])
        for when in ("before", "afterClick"):
            with self.subTest(moment=when):
                self.assertEqual(h[when]["dialogs"], [])
                self.assertEqual(h[when]["offsite"], [])
        self.assertNotIn("clickError", h)
        self.assertEqual((h["bar"], h["barAfterRemote"]), (1, 0))
        # Remote images load once the reader asks, for this message only.
        self.assertIn(self.remote.origin + "/track.png", h["afterRemote"]["offsite"])
        self.assertEqual(h["afterRemote"]["dialogs"], [])
        self.assertEqual(self.remote.hits, ["/track.png"])

    def test_downloads_in_the_browser_are_the_bytes_sent(self):
        c = self.report["checks"]
        want = {name: hashlib.sha256(data).hexdigest()
                for name, data in search_corpus.ATTACHMENTS.values()}
        self.assertEqual({d["name"]: d["sha256"] for d in c["downloads"]}, want)
        self.assertEqual(c["message"], {"name": self.huid["report"] + ".eml",
                                        "sha256": hashlib.sha256(self.sent["report"]).hexdigest()})

    def test_end_user_sees_only_own_messages(self):
        s = self.report["searches"]
        self.assertTrue(self.report["checks"]["endUserLanded-1280"].endswith("/search"))
        own = [label for label in self.sent if label not in ("report", "salary")]
        self.assertEqual(s["endUserLatest"]["total"], len(own))
        self.assertEqual(self.labels(s["endUserReport"]["huids"]), ["lunch"])
        self.assertEqual(s["endUserSalary"]["total"], 0)

    # ---- Over HTTP -------------------------------------------------------------------------
    def test_messages_of_others_are_refused(self):
        ann = self.signed_in(END_USER, END_USER_PASSWORD)
        admin = self.signed_in("admin", ADMIN_PASSWORD)
        salary, report = self.huid["salary"], self.huid["report"]
        auid = self.auids()[0]
        for who, b in (("end user", ann), ("administrator", admin)):
            for path in (f"/ssr/body/{salary}", f"/ssr/headers/{salary}",
                         f"/search/ssr/thread/{salary}/123", f"/search/ssr/body/{salary}"):
                with self.subTest(who=who, path=path):
                    status, headers, body = b.request("GET", path)
                    if who == "administrator" and path.startswith("/search"):
                        # The route itself admits only auditors and end users.
                        self.assertEqual(headers.get("Location"), "/?msg=PERMISSION_DENIED")
                        continue
                    self.assertEqual(status, 200)
                    self.assertIn("Permission denied.", body)
                    self.assertNotIn("Salary", body)
        for path in (f"/download/email/{salary}", f"/download/attachment/{report}/{auid}"):
            with self.subTest(path=path):
                status, _, body = ann.request("GET", path)
                self.assertEqual(json.loads(body), {"_success": False, "_msg": "PERMISSION_DENIED"})
        # The user's own message reads, an attachment of another message does not.
        status, _, body = ann.request("GET", f"/ssr/body/{self.huid['lunch']}")
        self.assertIn("Lunch on Friday", body)
        status, _, body = self.auditor.request(
            "GET", f"/download/attachment/{self.huid['lunch']}/{auid}")
        self.assertEqual(json.loads(body), {"_success": False, "_msg": "INVALID_ATTACHMENT"})
        for path, code in (("/ssr/body/x1", "Invalid message identifier."),
                           ("/download/email/12ab", '"INVALID_HUID"'),
                           (f"/download/attachment/{report}/zz", '"INVALID_AUID"')):
            with self.subTest(path=path):
                self.assertIn(code, self.auditor.request("GET", path)[2])

    def test_downloads_keep_names_and_refuse_to_render(self):
        found = []
        for auid in self.auids():
            status, headers, body = self.auditor.request(
                "GET", f"/download/attachment/{self.huid['hostile']}/{auid}", raw=True)
            if "Content-Disposition" in headers:
                found.append(headers)
        names = {urllib.parse.unquote(re.search(r"filename\*=UTF-8''(\S+)",
                                                h["Content-Disposition"]).group(1)): h
                 for h in found}
        # The exact name travels in filename*, less its path separators.
        h = names["<script>alert(1)<script>.html"]
        # Served as a download the browser cannot run on this origin.
        self.assertEqual(h["Content-Type"], "application/octet-stream")
        self.assertEqual(h["X-Content-Type-Options"], "nosniff")
        self.assertTrue(h["Content-Disposition"].startswith("attachment;"))
        plain = re.search(r'filename="([^"]*)"', h["Content-Disposition"]).group(1)
        self.assertNotIn("/", plain)

    def test_paging_is_bounded(self):
        def page_of(query, form):
            _, _, body = self.auditor.request("POST", "/search/ssr/emails" + query, form)
            m = re.search(r'id="result-list"[^>]*data-page="(\d+)" data-limit="(\d+)"', body)
            return int(m.group(1)), int(m.group(2)), len(huids_of(body))

        n = len(self.sent)
        self.assertEqual(page_of("", {"limit": "1000"}), (1, 100, n))
        self.assertEqual(page_of("?page=2&limit=1000", {}), (1, 100, n))
        # A page past the end shows the last page.
        self.assertEqual(page_of("?page=99999999999&limit=30", {}), (2, 30, n - 30))
        self.assertEqual(page_of("", {"keyword": "digest", "page": "7", "limit": "30"}),
                         (2, 30, 10))
        # Only attachment types, or only a match type, ask for no filter: the latest messages.
        self.assertEqual(self.search(self.auditor, {"has_att_pdf": "true"}), n)
        self.assertEqual(self.search(self.auditor, {"match_type": "phrase"}), n)
        _, _, body = self.auditor.request("POST", "/search/ssr/emails", {"limit": "many"})
        self.assertIn("The form could not be read", body)

    def test_reads_are_recorded(self):
        with sqlite3.connect(self.base.join("db", "events.db")) as db:
            events = {r[0] for r in db.execute("SELECT DISTINCT event FROM events")}
        for event in ("search_emails", "view_mail_body", "view_mail_headers", "download_email",
                      "download_attachment"):
            self.assertIn(event, events)


if __name__ == "__main__":
    unittest.main()
