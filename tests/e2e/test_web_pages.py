"""The sign-in pages and the error page in headless Chromium, as an administrator, an auditor
and a visitor, at desktop and phone width: every asset loads from the daemon itself, nothing
fails, the message codes read as they should, and the session cookie is a new one after every
sign-in. Screenshots are kept under <build>/e2e-artefacts/web/."""

import json
import os
import shutil
import subprocess
import unittest

from harness import BUILD_DIR, KORVIDCTL, archiving_daemon, free_port, require, run

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
ADMIN_PASSWORD = "Admin-password-for-pages-1"
AUDITOR_PASSWORD = "Auditor-password-for-pages-1"


class SignInPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.path.exists(CHROMIUM), "chromium", "scripts/install-deps installs it")
        require(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                "playwright-core", "scripts/install-deps runs npm ci in tests/e2e")
        cls.base, cls.daemon = archiving_daemon(free_port())
        for name, password in (("admin", ADMIN_PASSWORD), ("auditor", AUDITOR_PASSWORD)):
            r = subprocess.run([KORVIDCTL, "account", "password", name], input=password + "\n",
                               env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
        with open(cls.base.join("settings.json")) as f:
            address = json.load(f)["web_bind_address"]
        cls.artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "web")
        shutil.rmtree(cls.artefacts, ignore_errors=True)
        r = subprocess.run(["node", os.path.join(HERE, "web", "signin_pages.mjs"), f"http://{address}",
                            cls.artefacts, ADMIN_PASSWORD, AUDITOR_PASSWORD],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
        cls.report = json.loads(r.stdout)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()

    def test_pages_load_cleanly_at_both_widths(self):
        pages = self.report["pages"]
        self.assertEqual(len(pages), 10, sorted(pages))
        for label, page in pages.items():
            with self.subTest(page=label):
                self.assertEqual(page["status"], 200)
                for key in ("console", "failed", "offsite", "bad", "dialogs", "axe"):
                    self.assertEqual(page[key], [], f"{label}: {key}")
                self.assertTrue(os.path.exists(os.path.join(self.artefacts, label + ".png")))

    def test_message_codes(self):
        pages, checks = self.report["pages"], self.report["checks"]
        for w in ("1280", "390"):
            with self.subTest(width=w):
                self.assertEqual(pages[f"login-{w}"]["notice"], ["Username or password is incorrect."])
                self.assertEqual(pages[f"login-logged-out-{w}"]["notice"],
                                 ["You have successfully logged out."])
                # Text that is no code is never shown as it came.
                self.assertEqual(pages[f"login-hostile-msg-{w}"]["notice"], ["Unexpected message."])
                self.assertTrue(checks[f"csrf-{w}"]["url"].endswith("/?msg=MISSING_CSRF_TOKEN"))
                self.assertEqual(checks[f"csrf-{w}"]["notice"],
                                 ["CSRF token is missing, please refresh page and try again."])
                self.assertIsNone(checks[f"csrf-{w}"]["session"], "a refused form signs nobody in")
                self.assertTrue(checks[f"wrong-{w}"]["url"].endswith("/?msg=INVALID_CREDENTIALS"))
                self.assertTrue(checks[f"logout-{w}"]["url"].endswith("/?msg=LOGGED_OUT"))
                self.assertEqual(checks[f"logout-{w}"]["notice"], ["You have successfully logged out."])

    def test_sign_in_gives_a_new_session_and_strict_cookies(self):
        for w in ("1280", "390"):
            with self.subTest(width=w):
                c = self.report["checks"][f"login-{w}"]
                self.assertTrue(c["landed"].endswith("/dashboard"))
                self.assertNotEqual(c["first"]["value"], c["planted"])
                self.assertNotEqual(c["second"]["value"], c["first"]["value"])
                for cookie in (c["first"], c["second"], c["csrf"]):
                    self.assertTrue(cookie["httpOnly"], cookie["name"])
                    self.assertEqual(cookie["sameSite"], "Strict", cookie["name"])
                    self.assertFalse(cookie["secure"], "plain HTTP here; HTTPS sets Secure")
                self.assertIsNone(self.report["checks"][f"logout-{w}"]["session"])
                self.assertTrue(self.report["checks"][f"auditor-{w}"]["landed"].endswith("/search"))

    def test_navigation_by_role(self):
        for w in ("1280", "390"):
            with self.subTest(width=w):
                admin = " ".join(self.report["pages"][f"admin-500-{w}"]["nav"])
                auditor = " ".join(self.report["pages"][f"auditor-500-{w}"]["nav"])
                for item in ("Dashboard", "Settings", "Accounts", "SMTP Events"):
                    self.assertIn(item, admin)
                    self.assertNotIn(item, auditor)
                for item in ("Search", "Mailboxes"):
                    self.assertIn(item, auditor)
                    self.assertNotIn(item, admin)


if __name__ == "__main__":
    unittest.main()
