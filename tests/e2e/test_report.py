"""The daily archiving report, end to end: korvidd (in Tokyo time) archives a few messages, its
scheduler's clock is moved to 01:01:01 of the next local day, and the report reaches a mailbox
through a private Postfix that takes mail only over STARTTLS or TLS with AUTH (SASL answered by a
private Dovecot), with the figures of that local day. The clean-up jobs follow at 01:02:01 and
01:03:01. The settings section's button sends the report at once, from headless Chromium.

The scheduler's time comes from a file named by KORVID_CRON_CLOCK_FILE, which only tests set.
Needs root (Postfix's master runs as root), postfix, dovecot, chromium and node.
"""

import email
import email.policy
import html
import json
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest
from datetime import datetime, timedelta, timezone
from email.message import EmailMessage
from zoneinfo import ZoneInfo

from dovecot import Dovecot, require_dovecot
from harness import (BUILD_DIR, KORVIDCTL, BaseDir, Daemon, archiving_settings, free_port, read,
                     require, require_program, send_message)
from test_postfix_relay import POSTCONF, POSTFIX, require_postfix

HERE = os.path.dirname(os.path.abspath(__file__))
ZONE = "Asia/Tokyo"
TOKYO = ZoneInfo(ZONE)
MAIL_DOMAIN = "report.example.test"
ADMIN = f"admin@{MAIL_DOMAIN}"
SENDER = f"reports@{MAIL_DOMAIN}"
SENDER_PASSWORD = "Sasl-password-of-reports-1"
ADMIN_PASSWORD = "Admin-password-for-reports-1"


class MailServer:
    """A private Postfix on loopback: STARTTLS on `port`, TLS from the first byte on
    `tls_port`, AUTH (through Dovecot's SASL service) only over TLS, and no mail accepted without
    it. Mail for MAIL_DOMAIN is delivered into maildirs under `maildir(user)`."""

    def __init__(self, root, sasl_port):
        self.root = root
        self.conf = os.path.join(root, "etc")
        self.queue = os.path.join(root, "spool")
        self.vmail = os.path.join(root, "vmail")
        self.maillog = os.path.join(root, "maillog")
        self.port, self.tls_port = free_port(), free_port()
        os.chmod(root, 0o755)
        os.makedirs(self.conf)
        os.makedirs(self.queue, mode=0o755)
        os.makedirs(self.vmail, mode=0o755)
        nobody = __import__("pwd").getpwnam("nobody")
        os.chown(self.vmail, nobody.pw_uid, nobody.pw_gid)
        for name in ("main.cf", "master.cf"):
            shutil.copy("/etc/postfix/" + name, os.path.join(self.conf, name))
        self.cert = os.path.join(self.conf, "cert.pem")
        key = os.path.join(self.conf, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out",
                        self.cert], check=True, capture_output=True)
        os.chmod(key, 0o600)
        with open(os.path.join(self.conf, "vmailbox"), "w") as f:
            f.write(f"{ADMIN} {MAIL_DOMAIN}/admin/\n")
        self.postconf("-e",
                      f"queue_directory = {self.queue}",
                      f"data_directory = {os.path.join(root, 'lib')}",
                      "compatibility_level = 3.6",
                      "inet_interfaces = 127.0.0.1",
                      "inet_protocols = ipv4",
                      "myhostname = mx.report.example.test",
                      "mydestination =",
                      "mynetworks = 192.0.2.0/24",
                      "alias_maps =",
                      "alias_database =",
                      "relayhost =",
                      "smtp_dns_support_level = disabled",
                      f"virtual_mailbox_domains = {MAIL_DOMAIN}",
                      f"virtual_mailbox_base = {self.vmail}",
                      f"virtual_mailbox_maps = texthash:{self.conf}/vmailbox",
                      f"virtual_uid_maps = static:{nobody.pw_uid}",
                      f"virtual_gid_maps = static:{nobody.pw_gid}",
                      f"smtpd_tls_cert_file = {self.cert}",
                      f"smtpd_tls_key_file = {key}",
                      "smtpd_tls_security_level = may",
                      "smtpd_tls_auth_only = yes",
                      "smtpd_tls_loglevel = 1",
                      "smtpd_sasl_auth_enable = yes",
                      "smtpd_sasl_type = dovecot",
                      f"smtpd_sasl_path = inet:127.0.0.1:{sasl_port}",
                      "smtpd_relay_restrictions = permit_sasl_authenticated, reject",
                      "smtpd_recipient_restrictions = permit_sasl_authenticated, reject",
                      f"maillog_file = {self.maillog}",
                      f"maillog_file_prefixes = {root}",
                      "smtpd_banner = $myhostname ESMTP")
        self.postconf("-MX", "smtp/inet")
        self.postconf("-M", f"{self.port}/inet = {self.port} inet n - n - - smtpd")
        self.postconf("-M", f"{self.tls_port}/inet = {self.tls_port} inet n - n - - smtpd "
                            "-o smtpd_tls_wrappermode=yes -o syslog_name=postfix/submissions")
        self.postconf("-F", "*/*/chroot = n")

    def postconf(self, *args):
        r = subprocess.run([POSTCONF, "-c", self.conf, *args], capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"postconf {args}: {r.stdout}{r.stderr}")

    def start(self):
        r = subprocess.run([POSTFIX, "-c", self.conf, "start"], capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise AssertionError(f"postfix start: {r.stdout}{r.stderr}\n{self.log()}")

    def stop(self):
        pid_file = os.path.join(self.queue, "pid", "master.pid")
        try:
            pid = int(read(pid_file).strip())
        except (OSError, ValueError):
            pid = None
        subprocess.run([POSTFIX, "-c", self.conf, "stop"], capture_output=True, timeout=120)
        if pid is None:
            return
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}"):
            time.sleep(0.2)
        if os.path.exists(f"/proc/{pid}"):
            os.kill(pid, 9)

    def log(self):
        try:
            return read(self.maillog)
        except OSError:
            return ""

    def messages(self, user="admin"):
        """The messages delivered to `user`, oldest first, parsed."""
        new = os.path.join(self.vmail, MAIL_DOMAIN, user, "new")
        if not os.path.isdir(new):
            return []
        out = []
        for name in sorted(os.listdir(new), key=lambda n: os.stat(os.path.join(new, n)).st_mtime):
            with open(os.path.join(new, name), "rb") as f:
                out.append(email.message_from_bytes(f.read(), policy=email.policy.default))
        return out

    def wait_for_messages(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.messages()
            if len(got) >= count:
                return got
            time.sleep(0.2)
        raise AssertionError(f"{len(self.messages())} of {count} messages arrived:\n{self.log()}")


def rows(report_html, title):
    """The rows (lists of cell texts) of the report's table `title`."""
    m = re.search(r'<th colspan="\d+">' + re.escape(title) + r'</th>.*?<tbody>(.*?)</tbody>',
                  report_html, re.S)
    if not m:
        return None
    return [[html.unescape(c) for c in re.findall(r"<td[^>]*>(.*?)</td>", row)]
            for row in re.findall(r"<tr>(.*?)</tr>", m.group(1), re.S)]


def message(i, sender, recipients, when):
    msg = EmailMessage()
    msg["From"] = sender
    msg["To"] = ", ".join(recipients)
    msg["Subject"] = f"report figures {i}"
    msg["Message-ID"] = f"<report-{i}-{os.getpid()}@example.com>"
    msg["Date"] = email.utils.format_datetime(when)
    msg.set_content(f"Message {i} of the day the report covers.\n")
    return msg.as_bytes()


class DailyReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_postfix()
        require_dovecot()
        require_program("chromium", "web.apt")
        require_program("node", "blobs.apt")
        cls.cleanups = []
        try:
            cls._start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start(cls):
        cls.dovecot = Dovecot({SENDER: SENDER_PASSWORD}, sasl=True)
        cls.cleanups.append(cls.dovecot.stop)
        cls.mail_root = tempfile.mkdtemp(prefix="korvid-report-mx-")
        cls.cleanups.append(lambda: shutil.rmtree(cls.mail_root, ignore_errors=True))
        cls.mx = MailServer(cls.mail_root, cls.dovecot.sasl_port)
        cls.mx.start()
        cls.cleanups.append(cls.mx.stop)

        cls.smtp_port = free_port()
        cls.base = BaseDir(settings=archiving_settings(cls.smtp_port, admin_emails=[ADMIN]))
        cls.cleanups.append(cls.base.cleanup)
        # The scheduler's clock stands at noon of today in Tokyo, so that the jobs wait for the
        # next local night whatever the hour of the real clock.
        cls.clock = cls.base.join("clock")
        cls.day = datetime.now(TOKYO).date()
        cls.set_clock(datetime.combine(cls.day, datetime.min.time(), TOKYO) + timedelta(hours=12))
        cls.daemon = Daemon(cls.base, ["-foreground", "-debug"],
                            env={"TZ": ZONE, "KORVID_CRON_CLOCK_FILE": cls.clock})
        cls.cleanups.append(cls.daemon.kill)
        cls.daemon.wait_for("is running.")
        with sqlite3.connect(cls.base.join("db", "settings.db")) as db:
            for domain in ("example.com", "quiet.example.org"):
                db.execute("INSERT INTO domains (domain, active) VALUES (?, 1)", (domain,))
        r = subprocess.run([KORVIDCTL, "account", "password", "admin"], input=ADMIN_PASSWORD + "\n",
                           env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        with open(cls.base.join("settings.json")) as f:
            cls.url = "http://" + json.load(f)["web_bind_address"]

    @classmethod
    def tearDownClass(cls):
        for cleanup in reversed(getattr(cls, "cleanups", [])):
            try:
                cleanup()
            except Exception:
                pass

    @classmethod
    def set_clock(cls, when):
        with open(cls.clock + ".tmp", "w") as f:
            f.write(str(int(when.timestamp())))
        os.replace(cls.clock + ".tmp", cls.clock)

    def admin(self):
        from webclient import Browser
        browser = Browser(self.url)
        status, headers, _ = browser.sign_in("admin", ADMIN_PASSWORD)
        self.assertEqual((status, headers.get("Location")), (302, "/dashboard"))
        return browser

    def save_server(self, browser, **fields):
        form = {"smtp_host": "127.0.0.1", "smtp_port": str(self.mx.port), "smtp_secure": "tls",
                "smtp_username": SENDER, "smtp_password": "", "display_name": "Korvid Reports"}
        form.update(fields)
        status, _, body = browser.request("POST", "/settings/ssr/notifications", form)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_1_nightly_report_of_the_local_day(self):
        # Jobs are registered for the next local 01:01:01, 01:02:01 and 01:03:01.
        day = self.day
        out = "\n".join(self.daemon.lines)
        for name, minute in (("DailyReport", 1), ("CleanupEventsDB", 2), ("CleanupStatsDB", 3)):
            self.assertIn(f"Registered cron job: {name}, next run: {day + timedelta(days=1)} "
                          f"01:0{minute}:01.", out)
        self.assertIn("[CRON] The scheduler's time is read from", out)

        # The notification configuration as the settings page stores it: the password sealed.
        browser = self.admin()
        answer = self.save_server(browser, smtp_password=SENDER_PASSWORD,
                                  smtp_verify_ssl_certificate="on")
        self.assertTrue(answer["_success"], answer)
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            stored = db.execute("SELECT v FROM settings WHERE k = 'notification_email'").fetchone()
        self.assertIsNotNone(stored)
        self.assertNotIn(SENDER_PASSWORD, stored[0])
        self.assertIn('"smtp_password":"sealed:', stored[0])

        # The day's mail: two archived (one from and to the hosted domain, one into it for two
        # mailboxes), one duplicate, one rejected (no hosted participant).
        now = datetime.now(timezone.utc)
        sent = [
            message(1, "alice@example.com", ["bob@example.com"], now),
            message(2, "carol@partner.example.net", ["bob@example.com", "dave@example.com"], now),
        ]
        for raw in sent:
            self.assertIn(b"saved as", send_message(self.smtp_port, raw)[1])
        self.assertIn(b"duplicate", send_message(self.smtp_port, sent[0])[1])
        refused = send_message(self.smtp_port, message(3, "x@nowhere.example",
                                                       ["y@nowhere.example"], now),
                               sender="x@nowhere.example")
        self.assertEqual(refused[0], 554)
        self.assertEqual(datetime.now(TOKYO).date(), day, "the local day ended while sending")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with sqlite3.connect(self.base.join("db", "messages.db")) as db:
                if db.execute("SELECT COUNT(*) FROM messages").fetchone()[0] == 2:
                    break
            time.sleep(0.2)
        else:
            self.fail("the two messages were not archived")

        # An old event for the clean-up at 01:02:01; the report at 01:01:01 leaves it.
        with sqlite3.connect(self.base.join("db", "events.db")) as db:
            db.execute("INSERT INTO smtp (ip, reply, reason, msg, huid, message_id, epoch) "
                       "VALUES ('192.0.2.1', 'rejected', 'old', '', '', '', ?)",
                       (int((now - timedelta(days=3 * 365)).timestamp()),))

        # 01:01:01 of the next local day: the report.
        next_day = datetime.combine(day + timedelta(days=1), datetime.min.time(), TOKYO)
        self.set_clock(next_day + timedelta(hours=1, minutes=1, seconds=1))
        self.daemon.wait_for("Sent daily archiving report.", timeout=60)
        got = self.mx.wait_for_messages(1)[0]

        self.assertEqual(got["Subject"], f"Korvid Daily Archiving Report ({next_day.date()})")
        self.assertEqual(got["From"].addresses[0].addr_spec, SENDER)
        self.assertEqual(got["From"].addresses[0].display_name, "Korvid Reports")
        self.assertEqual(got["To"].addresses[0].addr_spec, ADMIN)
        self.assertRegex(got["Message-ID"], r"^<[0-9A-Za-z]{32}@[A-Za-z0-9.-]+>$")
        self.assertEqual(got.get_content_type(), "text/html")
        body = got.get_content()
        artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "report")
        os.makedirs(artefacts, exist_ok=True)
        with open(os.path.join(artefacts, "daily-report.html"), "w") as f:
            f.write(body)
        label = f"Yesterday ({day.strftime('%b')} {day.day:02d})"
        self.assertIn("SMTP queue is empty", body)
        self.assertEqual(rows(body, "SMTP Queue"), [["2", "1", "0", "0", "1"]])
        self.assertEqual(rows(body, "SMTP Rejections"), [["no_hosted_domain", "1"]])
        server = rows(body, "Server Archiving Info")
        self.assertEqual(server[0][:2], [label, "2"])
        self.assertEqual(server[1][:2], ["Total", "2"])
        self.assertTrue(all(server[0][2:]), server)
        self.assertEqual(rows(body, "Domain Archiving Info")[0][:4], ["example.com", "2", "1", "3"])
        self.assertEqual(len(rows(body, "Domain Archiving Info")), 1)
        self.assertNotIn("quiet.example.org", body)
        self.assertIsNotNone(rows(body, "Full-Text Index (FTS) Database"))

        # Sent over STARTTLS, authenticated as the configured user.
        log = self.mx.log()
        self.assertRegex(log, r"TLS connection established from localhost\[127\.0\.0\.1\]")
        self.assertIn(f"sasl_method=PLAIN, sasl_username={SENDER}", log)

        # The clean-ups follow at their own times, in order.
        with sqlite3.connect(self.base.join("db", "events.db")) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM smtp WHERE reason = 'old'")
                             .fetchone()[0], 1)
        self.set_clock(next_day + timedelta(hours=1, minutes=2, seconds=1))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with sqlite3.connect(self.base.join("db", "events.db")) as db:
                if db.execute("SELECT COUNT(*) FROM smtp WHERE reason = 'old'").fetchone()[0] == 0:
                    break
            time.sleep(0.2)
        else:
            self.fail("the events clean-up did not run")
        self.set_clock(next_day + timedelta(hours=1, minutes=3, seconds=1))
        self.daemon.wait_for("[CRON] Running job: CleanupStatsDB.", timeout=30)
        self.assertEqual(len(self.mx.messages()), 1)

    def test_2_credentials_never_go_in_clear_and_certificates_are_checked(self):
        browser = self.admin()
        # Without encryption to a server that is not on this machine: refused before connecting.
        self.assertTrue(self.save_server(browser, smtp_host="192.0.2.1", smtp_secure="",
                                         smtp_verify_ssl_certificate="on")["_success"])
        status, _, body = browser.request("POST", "/settings/ssr/notifications/test", {})
        self.assertIn("Internal server error", body)
        self.daemon.wait_for("refusing to send credentials to 192.0.2.1 over an unencrypted")
        # The server's certificate is checked unless the settings say otherwise.
        self.assertTrue(self.save_server(browser)["_success"])
        status, _, body = browser.request("POST", "/settings/ssr/notifications/test", {})
        self.assertIn("Internal server error", body)
        self.daemon.wait_for("Failed in sending test notification email: failed in sending email "
                             "of daily archiving report: failed in sending email through "
                             f"127.0.0.1:{self.mx.port}")
        self.assertEqual(len(self.mx.messages()), 1)
        self.assertNotIn(SENDER_PASSWORD, "\n".join(self.daemon.lines))

    def test_3_settings_section_sends_the_report_now(self):
        artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "report")
        r = subprocess.run(["node", os.path.join(HERE, "web", "notifications_flow.mjs"), self.url,
                            artefacts, ADMIN_PASSWORD, str(self.mx.tls_port)],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-4000:])
        report = json.loads(r.stdout)
        self.maxDiff = None
        for key in ("console", "failed", "offsite", "bad", "dialogs"):
            self.assertEqual(report["seen"][key], [], key)
        self.assertEqual(report["axe"], [])
        self.assertEqual(report["saved"], "Updated.")
        self.assertEqual(report["invalid"], ["notify-smtp-port"])
        self.assertEqual(report["result"], "Sent.")
        self.assertEqual(report["password_field"], "")
        self.assertNotIn(SENDER_PASSWORD, report["section_html"])
        self.assertIn("A password is stored", report["section_html"])
        self.assertEqual(report["addresses"], ADMIN)
        self.assertEqual(report["port_field"], str(self.mx.tls_port))
        got = self.mx.wait_for_messages(2)
        self.assertEqual(got[1]["To"].addresses[0].addr_spec, ADMIN)
        # This time through the port that speaks TLS from the first byte.
        self.assertRegex(self.mx.log(), r"postfix/submissions/smtpd\[\d+\]: \w+: client=localhost"
                                        rf"\[127\.0\.0\.1\], sasl_method=PLAIN, "
                                        rf"sasl_username={re.escape(SENDER)}")
