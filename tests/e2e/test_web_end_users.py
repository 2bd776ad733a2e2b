"""End users sign in with their mailbox password, checked against a private Dovecot over IMAP
(TLS from the start, and STARTTLS) and POP3 (TLS, and STLS): one answer for a wrong password and
an unknown user, another for a mail server that cannot be reached, and no password in imap.log."""

import json
import sqlite3
import unittest

from dovecot import Dovecot, require_dovecot
from harness import BaseDir, Daemon, archiving_settings, free_port
from webclient import Browser

USER, PASSWORD = "ann@example.com", 'Ann "secret" pass-1'


class EndUserSignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_dovecot()
        cls.dovecot = Dovecot({USER: PASSWORD})
        cls.base = BaseDir(settings=archiving_settings(free_port()))
        cls.daemon = Daemon(cls.base, ["-foreground", "-debug-auth"])
        cls.daemon.wait_for("is running.")
        with sqlite3.connect(cls.base.join("db", "settings.db")) as db:
            db.execute("INSERT INTO domains (domain, active) VALUES ('example.com', 1)")
        with open(cls.base.join("settings.json")) as f:
            cls.url = "http://" + json.load(f)["web_bind_address"]

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.dovecot.stop()
        cls.base.cleanup()

    def configure(self, method, port, tls=False, ssl=False, server="127.0.0.1"):
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            db.execute("DELETE FROM auth_config")
            db.execute(
                "INSERT INTO auth_config (auth_method, imap_server, imap_port, imap_use_tls,"
                " imap_use_ssl, imap_not_verify_cert, imap_timeout, pop3_server, pop3_port,"
                " pop3_use_tls, pop3_use_ssl, pop3_not_verify_cert, pop3_timeout)"
                " VALUES (?, ?, ?, ?, ?, 1, 5, ?, ?, ?, ?, 1, 5)",
                (method, server, port, int(tls), int(ssl), server, port, int(tls), int(ssl)))

    def sign_in(self, user, password):
        _, headers, _ = Browser(self.url).sign_in(user, password)
        return headers.get("Location")

    def test_methods_and_answers(self):
        d = self.dovecot
        for method, port, tls, ssl in (("imap", d.imaps_port, False, True),
                                       ("imap", d.imap_port, True, False),
                                       ("pop3", d.pop3s_port, False, True),
                                       ("pop3", d.pop3_port, True, False)):
            with self.subTest(method=method, port=port, starttls=tls):
                self.configure(method, port, tls, ssl)
                self.assertEqual(self.sign_in(USER, PASSWORD), "/search")
                # The "+extension" of the login name is not part of the mailbox.
                self.assertEqual(self.sign_in("Ann+news@Example.com", PASSWORD), "/search")
                self.assertEqual(self.sign_in(USER, "wrong"), "/?msg=INVALID_CREDENTIALS")
                # A server that does not answer is not a wrong password.
                self.configure(method, free_port(), tls, ssl)
                self.assertEqual(self.sign_in(USER, PASSWORD), "/?msg=ERROR_CONNECTION")

    def test_unknown_users_and_unsafe_names(self):
        # Failures count against this client address (ten in a quarter of an hour), so the
        # cases that do not depend on the method run once.
        self.configure("imap", self.dovecot.imaps_port, False, True)
        self.assertEqual(self.sign_in("bob@example.com", PASSWORD), "/?msg=INVALID_CREDENTIALS")
        # An address outside the hosted domains gets the same answer.
        self.assertEqual(self.sign_in("ann@elsewhere.example", PASSWORD),
                         "/?msg=INVALID_CREDENTIALS")
        # Names that could carry a path or a wildcard are refused before any check.
        for name in ("ann+/../../x@example.com", "ann*@example.com"):
            self.assertEqual(self.sign_in(name, PASSWORD), "/?msg=INVALID_CREDENTIALS", name)

    def test_imap_log_holds_no_password(self):
        self.configure("imap", self.dovecot.imaps_port, False, True)
        self.assertEqual(self.sign_in(USER, PASSWORD), "/search")
        with open(self.base.join("log", "imap.log")) as f:
            log = f.read()
        self.assertIn("LOGIN", log)
        self.assertNotIn("secret", log)
        self.assertIn("<redacted>", log)


if __name__ == "__main__":
    unittest.main()
