"""The settings page in headless Chromium, as an administrator, on a daemon serving HTTPS with a
certificate of its own: every section of the archiving address, domains and mailboxes, SMTP
listener, allowed servers, certificate, retention and branding saves, survives a reload and shows
the code of each invalid input; a domain added adopts the mailboxes its mail already had. What is
saved applies at once, without a restart: swaks finds authentication and the allowed-server rule
in force on its next session, and `openssl s_client` finds the uploaded certificate on the next
STARTTLS and HTTPS handshake. Screenshots are kept under <build>/e2e-artefacts/settings/."""

import json
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from harness import (ARCHIVE_DOMAIN, BUILD_DIR, KORVIDCTL, BaseDir, Daemon, archiving_settings,
                     free_port, require, require_program, send_message)

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
PASSWORD = "Admin-password-for-settings-1"
# Sections other work builds: until it is merged they answer 501.
LATER = ("storage", "analyzer", "user_auth_config", "notifications")


def openssl(*args, cwd, data=None):
    r = subprocess.run(["openssl", *args], cwd=cwd, input=data, capture_output=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"openssl {args[0]} failed:\n{r.stderr.decode()}")
    return r.stdout


def make_leaf(pki, name, names):
    """A certificate for `names` signed by the suite's CA: <name>.pem and <name>.key."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={names[0]}",
            cwd=pki)
    with open(os.path.join(pki, f"{name}.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join(f"DNS:{n}" for n in names) + ",IP:127.0.0.1\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem",
            cwd=pki)


def fingerprint(pem_text, cwd):
    out = openssl("x509", "-noout", "-fingerprint", "-sha256", cwd=cwd, data=pem_text.encode())
    return out.decode().strip().split("=", 1)[1]


def served_certificate(port, cwd, starttls=False):
    """The SHA-256 fingerprint of the certificate served on 127.0.0.1:port."""
    args = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost"]
    if starttls:
        args += ["-starttls", "smtp"]
    r = subprocess.run(args, input=b"", capture_output=True, timeout=30)
    m = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", r.stdout, re.S)
    assert m, r.stdout.decode(errors="replace")[-2000:] + r.stderr.decode(errors="replace")
    return fingerprint(m.group(0).decode(), cwd)


def png(width, height):
    """A real PNG: a teal square."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + b"\x0e\x6e\x76" * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def ico(image):
    """An icon file holding one PNG image."""
    return (struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(image), 22)
            + image)


def swaks(port, *args):
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), "--ehlo",
                        "mx.example.com", "--from", "alice@example.com", "--to",
                        f"journal@{ARCHIVE_DOMAIN}", *args],
                       capture_output=True, text=True, timeout=60)
    return r.stdout + r.stderr


class SettingsPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.path.exists(CHROMIUM), "chromium", "scripts/install-deps installs it")
        require(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                "playwright-core", "scripts/install-deps runs npm ci in tests/e2e")
        require_program("swaks", "smtp.apt")
        require_program("openssl", "cert.apt")

        cls.pki = tempfile.mkdtemp(prefix="korvid-settings-pki-")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Korvid Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign", cwd=cls.pki)
        make_leaf(cls.pki, "first", ["localhost"])
        make_leaf(cls.pki, "second", ["localhost", "renewed.example.test"])
        files = {
            "cert": "second.pem", "key": "second.key", "wrong_key": "first.key",
            "logo": "logo.png", "favicon": "favicon.ico", "fake_png": "fake.png",
            "big_logo": "big.png", "big_favicon": "big.ico",
        }
        contents = {
            "logo.png": png(64, 64), "favicon.ico": ico(png(16, 16)),
            "fake.png": b"GIF89a, not a PNG at all",
            "big.png": png(8, 8) + b"\0" * (5 * 1024 * 1024),
            "big.ico": ico(png(16, 16)) + b"\0" * 10241,
        }
        for name, data in contents.items():
            with open(os.path.join(cls.pki, name), "wb") as f:
                f.write(data)
        cls.files = os.path.join(cls.pki, "files.json")
        with open(cls.files, "w") as f:
            json.dump({k: os.path.join(cls.pki, v) for k, v in files.items()}, f)

        cls.smtp_port = free_port()
        settings = archiving_settings(cls.smtp_port)
        cls.https_port = int(settings["web_https_bind_address"].rsplit(":", 1)[1])
        cls.base = BaseDir(settings=settings)
        with open(os.path.join(cls.pki, "first.pem")) as leaf, open(os.path.join(cls.pki, "ca.pem")) as ca:
            cls.base.write("cert.pem", leaf.read() + ca.read())
        with open(os.path.join(cls.pki, "first.key")) as key:
            cls.base.write("key.pem", key.read())
        cls.daemon = Daemon(cls.base, ["-foreground"])
        try:
            cls.daemon.wait_for("is running.")
            with sqlite3.connect(cls.base.join("db", "settings.db")) as db:
                db.execute("INSERT INTO domains (domain, active) VALUES ('example.com', 1)")
            r = subprocess.run([KORVIDCTL, "account", "password", "admin"], input=PASSWORD + "\n",
                               env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
        except BaseException:
            cls.daemon.kill()
            raise
        cls.url = f"https://127.0.0.1:{cls.https_port}"
        cls.pid = cls.daemon.proc.pid

        # Mail of a domain not hosted yet: the statistics learn bob and carol of newco.example.
        for n in range(2):
            raw = (f"From: Alice <alice@example.com>\r\nTo: bob@newco.example\r\n"
                   f"Cc: carol@newco.example\r\nSubject: plans {n}\r\n"
                   f"Message-ID: <plans-{n}@example.com>\r\nDate: Wed, 10 Jun 2026 10:00:00 +0000\r\n"
                   f"\r\nBody {n}\r\n").encode()
            code, text = send_message(cls.smtp_port, raw)
            assert code == 250, (code, text)
        deadline = time.time() + 60
        while cls.known_newco() < 2:
            assert time.time() < deadline, "the statistics did not learn newco.example's mailboxes"
            time.sleep(0.3)

        # Before any change: the certificate of start-up on both listeners.
        cls.first = fingerprint(open(os.path.join(cls.pki, "first.pem")).read(), cls.pki)
        cls.second = fingerprint(open(os.path.join(cls.pki, "second.pem")).read(), cls.pki)
        cls.served_before = (served_certificate(cls.smtp_port, cls.pki, starttls=True),
                             served_certificate(cls.https_port, cls.pki))

        cls.artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "settings")
        shutil.rmtree(cls.artefacts, ignore_errors=True)
        r = subprocess.run(["node", os.path.join(HERE, "web", "settings_pages.mjs"), cls.url,
                            cls.artefacts, PASSWORD, cls.files],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
        cls.report = json.loads(r.stdout)
        cls.checks = cls.report["checks"]

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()
        shutil.rmtree(cls.pki, ignore_errors=True)

    @classmethod
    def known_newco(cls):
        path = cls.base.join("db", "stats.db")
        if not os.path.exists(path):
            return 0
        with sqlite3.connect(path, timeout=10) as db:
            return db.execute("SELECT COUNT(DISTINCT email) FROM mailboxes"
                              " WHERE domain = 'newco.example'").fetchone()[0]

    def stored(self):
        with open(self.base.join("settings.json")) as f:
            return json.load(f)

    def test_walk_met_no_problem(self):
        self.assertEqual(self.report["problems"], [])
        # The browser reports each 501 of a section still to come; nothing else may show.
        later = tuple(f"/settings/ssr/{k}" for k in LATER)
        self.assertEqual([c for c in self.report["console"]
                          if not (c["text"].startswith("Failed to load resource: the server"
                                                       " responded with a status of 501")
                                  and c["url"].endswith(later))], [])
        self.assertEqual(self.report["offsite"], [])
        self.assertEqual(self.report["dialogs"], [])
        # Nothing failed but the sections still to come.
        self.assertEqual([b for b in self.report["bad"] if not b.startswith("501 ")
                          or not b.endswith(later)], [])
        for label, violations in self.report["axe"].items():
            self.assertEqual(violations, [], label)

    def test_tabs_keyboard_address_and_phone(self):
        keyboard = self.checks["keyboard"]
        self.assertEqual(keyboard["focused"], "tab-email_domains")
        self.assertTrue(keyboard["url"].endswith("/settings?nav=email_domains"), keyboard)
        self.assertEqual((keyboard["selected"], keyboard["hidden"]), ("true", True))
        self.assertTrue(self.checks["reload"]["url"].endswith("?nav=branding"))
        self.assertEqual(self.checks["reload"]["selected"], "true")
        self.assertTrue(self.checks["back"]["url"].endswith("?nav=email_domains"))
        self.assertTrue(self.checks["back"]["visible"])
        phone = self.checks["phone"]
        self.assertEqual((phone["tabsVisible"], phone["selectVisible"]), (False, True))
        self.assertTrue(phone["url"].endswith("?nav=archiving_address"), phone)
        self.assertFalse(phone["overflow"], "the page is wider than a phone")
        for key in LATER:
            with self.subTest(key=key):
                later = self.checks["later"][key]
                self.assertTrue(later["section"] == 1 or later["failed"] == [
                    "This section is not available in this version."], later)
                self.assertEqual(later["notices"], [])
        self.assertEqual(self.checks["later"]["api_tokens"]["section"], 1)

    def test_archiving_address(self):
        c = self.checks["archiving_address"]
        self.assertEqual(len(c["badUser"]), 1)
        self.assertTrue(c["badUser"][0].startswith("Invalid username"), c["badUser"])
        self.assertEqual(c["badDomain"], ["Invalid email domain."])
        self.assertEqual(c["saved"], ["Updated."])
        self.assertEqual((c["user"], c["domain"], c["hostIP"]),
                         ("journal", ARCHIVE_DOMAIN, False))
        self.assertEqual(c["current"], f"journal@{ARCHIVE_DOMAIN}")
        s = self.stored()
        self.assertEqual((s["archiving_username"], s["archiving_domain"]), ("journal", ARCHIVE_DOMAIN))

    def test_domain_adopts_known_mailboxes(self):
        c = self.checks["email_domains"]
        self.assertEqual(c["created"], ["Created."])
        self.assertEqual(c["again"], ["This domain is hosted already."])
        self.assertEqual(c["invalid"], ["Invalid email domain."])
        self.assertIn("old.example", c["question"])
        self.assertEqual(len(c["rows"]), 2, c["rows"])
        self.assertTrue(c["rows"][1].startswith("newco.example"), c["rows"])
        self.assertIn("2 active", c["rows"][1])
        m = self.checks["mailboxes"]
        self.assertEqual(m["mailboxes"], ["bob@newco.example", "carol@newco.example"])
        self.assertIn("Inactive: 1", m["countsAfter"])
        self.assertEqual(m["bobAfterReload"], "0")
        self.assertIn("Active: 2", m["countsEnd"])
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            rows = db.execute("SELECT email, active FROM mailboxes WHERE domain = 'newco.example'"
                              " ORDER BY email").fetchall()
            old = db.execute("SELECT COUNT(*) FROM domains WHERE domain = 'old.example'").fetchone()
        self.assertEqual(rows, [("bob@newco.example", 1), ("carol@newco.example", 1)])
        self.assertEqual(old, (0,))
        with sqlite3.connect(self.base.join("db", "events.db")) as db:
            added = db.execute("SELECT content FROM events WHERE event = 'add_email_domain'"
                               " ORDER BY id").fetchall()
        self.assertEqual(added, [("newco.example",), ("old.example",)])

    def test_smtp_listener_applies_to_the_next_session(self):
        c = self.checks["smtp_listener"]
        self.assertEqual(c["noCredentials"], ["Authentication needs a user name and a password."])
        self.assertEqual(c["smtpSaved"], ["Updated."])
        user, password = c["user"], c["password"]
        self.assertRegex(user, r"^[a-z0-9]{10}$")
        self.assertRegex(password, r"^[a-z0-9]{32}$")
        after = c["afterReload"]
        self.assertEqual((after["auth"], after["allowed"], after["secure"]), (True, True, True))
        self.assertEqual((after["user"], after["password"], after["html"]), (user, "", False))
        self.assertIn("A password is set.", after["help"])
        self.assertFalse(c["secureAtEnd"])

        # Same daemon, no restart: authentication is required now...
        self.assertEqual(self.daemon.proc.pid, self.pid)
        self.assertIsNone(self.daemon.proc.poll())
        plain = swaks(self.smtp_port, "--quit-after", "MAIL")
        self.assertIn("502 5.7.0 Please authenticate first", plain)
        wrong = swaks(self.smtp_port, "--auth", "PLAIN", "--auth-user", user, "--auth-password",
                      "wrong-password", "--quit-after", "AUTH")
        self.assertIn("454 4.7.0 smtp authentication failed", wrong)
        good = swaks(self.smtp_port, "--auth", "PLAIN", "--auth-user", user, "--auth-password",
                     password, "--header", "Subject: with credentials")
        self.assertRegex(good, r"250 2\.0\.0 saved as \d+")
        # ...and only allowed servers may connect: 127.0.0.3 is listed, 127.0.0.2 is not.
        other = swaks(self.smtp_port, "--local-interface", "127.0.0.2", "--quit-after", "EHLO")
        self.assertIn("451 4.0.0 not authorized mail server", other)
        listed = swaks(self.smtp_port, "--local-interface", "127.0.0.3", "--auth", "PLAIN",
                       "--auth-user", user, "--auth-password", password,
                       "--header", "Subject: from an allowed server")
        self.assertRegex(listed, r"250 2\.0\.0 saved as \d+")
        s = self.stored()
        self.assertEqual((s["smtpd_user"], s["smtpd_password"]), (user, password))

    def test_whitelist(self):
        c = self.checks["smtp_whitelists"]
        self.assertEqual(c["allowed"], ["Created."])
        self.assertEqual(c["allowedAgain"], ["This address is allowed already."])
        self.assertEqual(c["badIP"], ["Invalid IP address."])
        self.assertEqual(c["listed"], ["127.0.0.3"])
        self.assertIn("Allowed servers only", c["state"])

    def test_uploaded_certificate_is_served_by_the_next_handshake(self):
        self.assertEqual(self.served_before, (self.first, self.first))
        c = self.checks["ssl_cert"]
        self.assertIn("localhost", c["certBefore"])
        self.assertNotIn("renewed.example.test", c["certBefore"])
        self.assertEqual(c["mismatch"], ["The private key does not belong to the certificate."])
        self.assertEqual(c["installed"], ["Updated."])
        self.assertIn("renewed.example.test", c["certAfter"])
        self.assertEqual(c["badCertDomain"], ["Invalid certificate domain."])
        self.assertEqual((c["certDomain"], c["shownDomain"]), (["Created."], "auto.example.test"))
        self.assertEqual(c["domainLeft"], 0)
        self.assertFalse(c["keyShown"])
        self.assertEqual(served_certificate(self.smtp_port, self.pki, starttls=True), self.second)
        self.assertEqual(served_certificate(self.https_port, self.pki), self.second)
        # The files hold the new pair; the key readable by the daemon's user alone.
        self.assertEqual(fingerprint(open(self.base.join("cert.pem")).read(), self.pki), self.second)
        self.assertEqual(os.stat(self.base.join("key.pem")).st_mode & 0o777, 0o600)
        self.assertEqual(self.stored()["cert_domain"], "")
        log = "\n".join(self.daemon.lines)
        self.assertNotIn(open(os.path.join(self.pki, "second.key")).read().split("\n")[1], log)

    def test_retention(self):
        c = self.checks["retention"]
        self.assertEqual(c["retention"], ["Updated."])
        self.assertEqual((c["years"], c["shown"]), ("12", "12 years"))
        self.assertEqual(self.stored()["retention_years"], 12)

    def test_branding(self):
        c = self.checks["branding"]
        self.assertEqual(c["badLink"], ["Invalid http url prefix."])
        self.assertEqual(c["fakeLogo"], ["Invalid logo file format."])
        self.assertEqual(c["bigLogo"], ["Exceeded max file size of logo image."])
        self.assertEqual(c["bigFavicon"], ["Exceeded max file size of favicon image."])
        self.assertEqual(c["branded"], ["Updated."])
        self.assertEqual((c["short"], c["full"], c["website"]),
                         ("Acme Archive", "Acme Mail Archive", "https://acme.example.test/"))
        self.assertEqual(c["topbar"], "Acme Archive")
        self.assertEqual(c["footer"], "https://acme.example.test/")
        self.assertEqual(c["logoOk"], "/brand/logo.png")
        self.assertEqual(c["favicon"], "/brand/favicon.ico")
        self.assertEqual(c["bad"], [])
        with open(self.base.join("brand", "logo.png"), "rb") as f:
            self.assertEqual(f.read(), png(64, 64))


if __name__ == "__main__":
    unittest.main()
