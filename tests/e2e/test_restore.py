"""Restores into an end user's Dovecot mailbox and the administrators' log pages, on a daemon
holding mail sent over SMTP: five messages restored from the search page in Chromium arrive
with their bytes and dates, a restore of 200 survives the daemon being killed without a message
appended twice, a user who signed in over POP3 is told why nothing can be restored, and a
message that failed in archiving is listed, downloaded byte for byte and archived again once
the fault is gone. Screenshots are kept under <build>/e2e-artefacts/restore/."""

import email.utils
import imaplib
import json
import os
import re
import shutil
import sqlite3
import ssl
import subprocess
import time
import unittest
from email.message import EmailMessage

from dovecot import Dovecot, require_dovecot
from harness import (BUILD_DIR, KORVIDCTL, Daemon, archiving_daemon, free_port, require,
                     saved_huid, send_message)
from webclient import Browser

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
ADMIN_PASSWORD = "Admin-password-for-restore-1"
AUDITOR_PASSWORD = "Auditor-password-for-restore-1"
ANN, ANN_PASSWORD = "ann@example.com", "Ann-mailbox-password-1"
KIM, KIM_PASSWORD = "kim@example.com", "Kim-mailbox-password-1"
PAT, PAT_PASSWORD = "pat@example.com", "Pat-mailbox-password-1"
BULK = 200


def message(to, subject, date, body):
    m = EmailMessage()
    m["From"] = "bob@example.com"
    m["To"] = to
    m["Subject"] = subject
    m["Date"] = email.utils.format_datetime(date)
    m["Message-ID"] = email.utils.make_msgid(domain="example.com")
    m.set_content(body)
    # What the daemon receives: SMTP carries lines ending in CRLF.
    return re.sub(rb"(?<!\r)\n", b"\r\n", m.as_bytes())


def mailbox(dovecot, user, password):
    """INBOX of `user` as {Message-ID: [(bytes, INTERNALDATE as Unix time)]}."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    out = {}
    with imaplib.IMAP4_SSL("127.0.0.1", dovecot.imaps_port, ssl_context=context) as imap:
        imap.login(user, password)
        imap.select("INBOX", readonly=True)
        _, data = imap.uid("SEARCH", None, "ALL")
        uids = data[0].split()
        if uids:
            _, fetched = imap.uid("FETCH", b",".join(uids), "(INTERNALDATE BODY.PEEK[])")
            for part in fetched:
                if not isinstance(part, tuple):
                    continue
                raw = part[1]
                when = time.mktime(imaplib.Internaldate2tuple(part[0]))
                msgid = re.search(rb"(?im)^Message-ID:\s*(\S+)", raw).group(1).decode()
                out.setdefault(msgid, []).append((raw, when))
    return out


def msgid_of(raw):
    return re.search(rb"(?im)^Message-ID:\s*(\S+)", raw).group(1).decode()


class Restore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.path.exists(CHROMIUM), "chromium", "scripts/install-deps installs it")
        require(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                "playwright-core", "scripts/install-deps runs npm ci in tests/e2e")
        require_dovecot()
        cls.dovecot = Dovecot({ANN: ANN_PASSWORD, KIM: KIM_PASSWORD, PAT: PAT_PASSWORD})
        cls.port = free_port()
        cls.base, cls.daemon = archiving_daemon(cls.port)
        for name, password in (("admin", ADMIN_PASSWORD), ("auditor", AUDITOR_PASSWORD)):
            r = subprocess.run([KORVIDCTL, "account", "password", name], input=password + "\n",
                               env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
        cls.sign_in_over("imap")
        with open(cls.base.join("settings.json")) as f:
            cls.url = "http://" + json.load(f)["web_bind_address"]

        # Five for Ann, each with a date of its own (and zones other than the machine's), and
        # the bulk for Kim.
        from datetime import datetime, timedelta, timezone
        cls.five, cls.bulk = {}, {}
        for i in range(5):
            when = datetime(2019, 1 + i, 3 + i, 4 + i, 5, 6, tzinfo=timezone(timedelta(hours=i - 2)))
            raw = message(ANN, f"fivecheck note {i}", when, f"Fivecheck body {i}.\n")
            code, text = send_message(cls.port, raw)
            assert code == 250, (code, text)
            cls.five[saved_huid(text)] = (raw, when.timestamp())
        start = datetime(2020, 6, 1, tzinfo=timezone.utc)
        for i in range(BULK):
            raw = message(KIM, f"bulk {i}", start + timedelta(hours=i), f"Bulk body {i}.\n" * 40)
            code, text = send_message(cls.port, raw)
            assert code == 250, (code, text)
            cls.bulk[saved_huid(text)] = raw

        cls.artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "restore")
        shutil.rmtree(cls.artefacts, ignore_errors=True)
        os.makedirs(cls.artefacts)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()
        cls.dovecot.stop()

    @classmethod
    def sign_in_over(cls, method):
        d = cls.dovecot
        port = d.imaps_port if method == "imap" else d.pop3s_port
        with sqlite3.connect(cls.base.join("db", "settings.db")) as db:
            db.execute("DELETE FROM auth_config")
            db.execute(
                "INSERT INTO auth_config (auth_method, imap_server, imap_port, imap_use_tls,"
                " imap_use_ssl, imap_not_verify_cert, imap_timeout, pop3_server, pop3_port,"
                " pop3_use_tls, pop3_use_ssl, pop3_not_verify_cert, pop3_timeout)"
                " VALUES (?, '127.0.0.1', ?, 0, 1, 1, 5, '127.0.0.1', ?, 0, 1, 1, 5)",
                (method, d.imaps_port, d.pop3s_port))

    def signed_in(self, user, password):
        b = Browser(self.url)
        status, headers, _ = b.sign_in(user, password)
        self.assertEqual(status, 302, (user, headers))
        self.assertNotIn("msg=", headers.get("Location", ""), user)
        return b

    def wait_searchable(self, browser, keyword, count):
        deadline = time.time() + 180
        while True:
            _, _, body = browser.request("POST", "/search/ssr/emails?limit=100",
                                         {"keyword": keyword})
            m = re.search(r'data-total="(\d+)"', body)
            if m and int(m.group(1)) == count:
                return
            self.assertLess(time.time(), deadline, f"{keyword}: not all {count} searchable")
            time.sleep(0.5)

    def restore_rows(self, requester):
        with sqlite3.connect(self.base.join("db", "restore.db")) as db:
            rows = db.execute("SELECT huid, has_error, error FROM restore WHERE requester = ?",
                              (requester,)).fetchall()
            password = db.execute("SELECT COUNT(*) FROM passwords WHERE requester = ?",
                                  (requester,)).fetchone()[0]
        return rows, password

    def wait_restored(self, user, password, count, timeout=180):
        deadline = time.time() + timeout
        while True:
            box = mailbox(self.dovecot, user, password)
            rows, _ = self.restore_rows(user)
            if sum(len(v) for v in box.values()) >= count and not rows:
                return box
            self.assertLess(time.time(), deadline,
                            f"{user}: {sum(len(v) for v in box.values())} of {count}, rows {rows[:3]}")
            time.sleep(0.5)

    def test_1_five_messages_from_the_search_page_arrive_as_sent(self):
        ann = self.signed_in(ANN, ANN_PASSWORD)
        self.wait_searchable(ann, "fivecheck", 5)
        r = subprocess.run(["node", os.path.join(HERE, "web", "restore_pages.mjs"), self.url,
                            self.artefacts, "user", ANN, ANN_PASSWORD, "fivecheck"],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-4000:])
        report = json.loads(r.stdout)
        self.assertEqual(sorted(report["checked"]), sorted(self.five))
        self.assertIn("Queued for restore.", report["notice"])
        self.assertEqual(report["seen"], {"console": [], "failed": [], "offsite": [], "bad": []})

        box = self.wait_restored(ANN, ANN_PASSWORD, 5)
        self.assertEqual(len(box), 5)
        for raw, when in self.five.values():
            [(got, internal)] = box[msgid_of(raw)]
            self.assertEqual(got, raw)
            self.assertEqual(internal, when)
        # The password went with the last row.
        self.assertEqual(self.restore_rows(ANN), ([], 0))

    def test_2_restore_of_200_killed_and_restarted_appends_each_once(self):
        kim = self.signed_in(KIM, KIM_PASSWORD)
        self.wait_searchable(kim, "bulk", BULK)
        status, _, body = kim.request("POST", "/restore/messages",
                                      [("huid", h) for h in self.bulk])
        self.assertEqual(status, 200)
        self.assertIn("Queued for restore.", body)
        # Killed once some messages are in, well before all are.
        deadline = time.time() + 120
        while len(self.restore_rows(KIM)[0]) > BULK - 10:
            self.assertLess(time.time(), deadline, "the restore did not start")
            time.sleep(0.01)
        self.daemon.kill()
        appended = sum(len(v) for v in mailbox(self.dovecot, KIM, KIM_PASSWORD).values())
        rows, password = self.restore_rows(KIM)
        self.assertLess(appended, BULK, "the restore was over before the kill")
        self.assertTrue(rows)
        self.assertEqual(password, 1)

        type(self).daemon = Daemon(self.base, ["-foreground"])
        self.daemon.wait_for("is running.")
        box = self.wait_restored(KIM, KIM_PASSWORD, BULK)
        self.assertEqual(sorted(box), sorted(msgid_of(raw) for raw in self.bulk.values()))
        self.assertEqual([k for k, v in box.items() if len(v) != 1], [])
        self.assertEqual(self.restore_rows(KIM), ([], 0))

    def test_3_a_user_signed_in_over_pop3_is_told_why(self):
        self.sign_in_over("pop3")
        try:
            pat = self.signed_in(PAT, PAT_PASSWORD)
        finally:
            self.sign_in_over("imap")
        huid = next(iter(self.five))
        status, _, body = pat.request("POST", "/restore/messages", [("huid", huid)])
        self.assertEqual(status, 200)
        self.assertIn("signed in to over IMAP", body)
        self.assertEqual(self.restore_rows(PAT), ([], 0))
        # Messages of others are never queued, whoever asks.
        kim = self.signed_in(KIM, KIM_PASSWORD)
        status, _, body = kim.request("POST", "/restore/messages", [("huid", huid)])
        self.assertIn("None of the selected messages can be restored", body)
        self.assertEqual(self.restore_rows(KIM), ([], 0))

    def test_4_failed_message_is_listed_downloaded_and_archived_again(self):
        admin = self.signed_in("admin", ADMIN_PASSWORD)
        status, _, body = admin.request("GET", "/email_errors")
        self.assertEqual(status, 200)
        self.assertIn("No failed messages.", body)

        # Storage that cannot be written, even by root: a file where the archive folder was.
        archive = self.base.join("archive")
        os.rename(archive, archive + ".off")
        try:
            with open(archive, "w") as f:
                f.write("not a folder\n")
            from datetime import datetime, timezone
            raw = message(ANN, "unarchivable note", datetime(2021, 2, 3, tzinfo=timezone.utc),
                          "This one fails first.\n")
            code, text = send_message(self.port, raw)
            self.assertEqual(code, 250, text)
            huid = saved_huid(text)
            deadline = time.time() + 120
            while True:
                with sqlite3.connect(self.base.join("db", "smtp_queue.db")) as db:
                    row = db.execute("SELECT has_error, error FROM smtp_queue WHERE huid = ?",
                                     (huid,)).fetchone()
                if row and row[0] == 1:
                    break
                self.assertLess(time.time(), deadline, f"not marked as failed: {row}")
                time.sleep(0.2)
        finally:
            os.remove(archive)
            os.rename(archive + ".off", archive)

        status, _, body = admin.request("GET", "/email_errors")
        self.assertIn(f"/email_errors/download/{huid}", body)
        self.assertIn("unarchivable note", body)
        status, headers, got = admin.request("GET", f"/email_errors/download/{huid}", raw=True)
        self.assertEqual(status, 200)
        self.assertEqual(got, raw)
        self.assertIn(f'filename="{huid}.eml"', headers.get("Content-Disposition", ""))

        # The pages, in Chromium, while the list has a row.
        r = subprocess.run(["node", os.path.join(HERE, "web", "restore_pages.mjs"), self.url,
                            self.artefacts, "admin", ADMIN_PASSWORD, AUDITOR_PASSWORD],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-4000:])
        pages = json.loads(r.stdout)["pages"]
        self.assertEqual(sorted(pages), sorted(
            f"{who}-{page}-{width}" for width in (1280, 390)
            for who, page in (("admin", "email_errors"), ("admin", "smtp_events"),
                              ("admin", "activities"), ("auditor", "activities"))))
        for label, p in pages.items():
            with self.subTest(label):
                self.assertEqual(p["status"], 200)
                self.assertEqual((p["console"], p["failed"], p["offsite"], p["bad"], p["axe"]),
                                 ([], [], [], [], []), p["axeNodes"])
                self.assertTrue(p["fits"], "wider than the screen")
        self.assertTrue(pages["admin-email_errors-390"]["rows"] >= 1)
        self.assertTrue(pages["admin-smtp_events-1280"]["rows"] >= 1)
        # An auditor sees their own activities only; an administrator everyone's.
        self.assertEqual(set(pages["auditor-activities-1280"]["accounts"]), {"auditor"})
        self.assertTrue({"admin", ANN} <= set(pages["admin-activities-1280"]["accounts"]))

        status, _, body = admin.request("POST", "/email_errors/reindex/12", {})
        self.assertEqual(json.loads(body)["_msg"], "INVALID_HUID")
        status, _, body = admin.request("POST", f"/email_errors/reindex/{huid}", {})
        self.assertEqual(json.loads(body)["_msg"], "QUEUED_FOR_REINDEX")
        deadline = time.time() + 120
        while True:
            with sqlite3.connect(self.base.join("db", "smtp_queue.db")) as db:
                left = db.execute("SELECT COUNT(*) FROM smtp_queue").fetchone()[0]
            with sqlite3.connect(self.base.join("db", "messages.db")) as db:
                stored = db.execute("SELECT COUNT(*) FROM messages WHERE huid = ?",
                                    (huid,)).fetchone()[0]
            if left == 0 and stored == 1:
                break
            self.assertLess(time.time(), deadline, f"not archived again: queue {left}")
            time.sleep(0.2)
        status, _, body = admin.request("GET", "/email_errors")
        self.assertIn("No failed messages.", body)
        ann = self.signed_in(ANN, ANN_PASSWORD)
        status, _, got = ann.request("GET", f"/download/email/{huid}", raw=True)
        self.assertEqual(got, raw)
