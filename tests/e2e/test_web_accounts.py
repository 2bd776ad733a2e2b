"""The account and preference pages in headless Chromium on a daemon holding one message: the
initial-password warning goes once the administrator changes it; an administrator creates an
auditor, who signs in in a browser of their own, picks a time zone that the search page's dates
then use, and cannot make themself an administrator with a hand-made POST; deactivating the
account sends its open page to the sign-in page and stops its API token; deleting it goes
through a confirmation dialog. Pages pass axe with no console error, at 1280 and 390 px;
screenshots are kept under <build>/e2e-artefacts/accounts/."""

import json
import os
import shutil
import subprocess
import time
import unittest

from harness import BUILD_DIR, KORVIDCTL, archiving_daemon, free_port, require, send_message
from webclient import Browser

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
AUDITOR_PASSWORD = "Auditor-password-for-accounts-1"

MESSAGE = (b"From: Bob <bob@example.com>\r\nTo: ann@example.com\r\nSubject: Quarterly figures\r\n"
           b"Message-ID: <accounts-1@example.com>\r\nDate: Tue, 03 Feb 2026 14:05:09 +0000\r\n"
           b"\r\nThe figures are in.\r\n")


class AccountPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.path.exists(CHROMIUM), "chromium", "scripts/install-deps installs it")
        require(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                "playwright-core", "scripts/install-deps runs npm ci in tests/e2e")
        require(shutil.which("sqlite3") is not None, "sqlite3", "scripts/install-deps installs it")
        port = free_port()
        cls.base, cls.daemon = archiving_daemon(port)
        try:
            cls.run_pages(port)
        except BaseException:
            cls.daemon.stop()
            cls.base.cleanup()
            raise

    @classmethod
    def run_pages(cls, port):
        with open(cls.base.join("initial_admin_password")) as f:
            initial = f.read().strip()
        # The built-in auditor waits for the message to be searchable.
        r = subprocess.run([KORVIDCTL, "account", "password", "auditor"],
                           input=AUDITOR_PASSWORD + "\n",
                           env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        code, text = send_message(port, MESSAGE)
        assert code == 250, (code, text)
        with open(cls.base.join("settings.json")) as f:
            cls.url = "http://" + json.load(f)["web_bind_address"]
        watcher = Browser(cls.url)
        assert watcher.sign_in("auditor", AUDITOR_PASSWORD)[0] == 302
        deadline = time.time() + 120
        while 'data-total="1"' not in watcher.request("POST", "/search/ssr/emails", {})[2]:
            assert time.time() < deadline, "the message was not searchable within two minutes"
            time.sleep(0.5)

        cls.artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "accounts")
        shutil.rmtree(cls.artefacts, ignore_errors=True)
        r = subprocess.run(["node", os.path.join(HERE, "web", "accounts_pages.mjs"), cls.url,
                            cls.artefacts, initial, cls.base.join("db", "settings.db")],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
        cls.report = json.loads(r.stdout)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()

    def test_pages_load_cleanly_at_both_widths(self):
        pages = self.report["pages"]
        for label in ("admin-accounts-1280", "admin-accounts-390", "admin-create-1280",
                      "admin-account-carol-1280", "admin-account-carol-390",
                      "auditor-preferences-1280", "auditor-preferences-390",
                      "auditor-profile-1280", "admin-delete-dialog"):
            page = pages[label]
            with self.subTest(page=label):
                self.assertEqual(page.get("status", 200), 200)
                self.assertEqual(page["console"], [])
                self.assertEqual(page["failed"], [])
                self.assertEqual(page["offsite"], [])
                self.assertEqual(page["bad"], [])
                self.assertEqual(page["axe"], [])
        steps = self.report["steps"]
        self.assertLessEqual(steps["phoneOverflow"], 0)
        self.assertLessEqual(steps["phoneOverflowProfile"], 0)

    def test_initial_password_warning_goes_with_the_new_password(self):
        steps = self.report["steps"]
        self.assertEqual(steps["warningBefore"], 1)
        self.assertEqual(steps["warningLink"], "/preferences/password")
        self.assertTrue(steps["passwordTabShown"])
        self.assertEqual(steps["passwordChanged"]["url"],
                         "/preferences/password?msg=ACCOUNT_PROFILE_UPDATED")
        self.assertEqual(steps["passwordChanged"]["notices"], ["Account profile has been updated."])
        self.assertEqual(steps["warningAfter"], 0)

    def test_auditor_created_and_own_settings_apply_to_dates(self):
        steps = self.report["steps"]
        self.assertEqual(steps["created"]["url"], "/account/carol/profile?msg=ACCOUNT_CREATED")
        self.assertEqual(steps["created"]["notices"], ["Account has been created."])
        self.assertEqual(steps["carolSignedIn"], "/search")
        self.assertTrue(steps["settingsTabShown"])
        self.assertEqual(steps["zonePicked"], "Asia/Tokyo")
        self.assertEqual(steps["zoneCount"], "Time zones found: 1")
        self.assertEqual(steps["settingsSaved"]["url"],
                         "/preferences/settings?msg=ACCOUNT_PROFILE_UPDATED")
        self.assertEqual(steps["dateBefore"], "2026-02-03 14:05:09")
        self.assertEqual(steps["dateAfter"], "2026-02-03 23:05")
        self.assertEqual(steps["keyboardTab"], {"focused": "tab-password",
                                                "url": "/preferences/password"})
        self.assertEqual(steps["storedSettings"], "Asia/Tokyo|yyyy-mm-dd HH:MM")

    def test_auditor_cannot_make_themself_an_administrator(self):
        steps = self.report["steps"]
        self.assertEqual(steps["escalate"], ["/account/carol/profile?msg=PERMISSION_DENIED",
                                             "/preferences/profile?msg=PERMISSION_DENIED"])
        self.assertEqual(steps["accountsAsAuditor"], "/search?msg=PERMISSION_DENIED")
        self.assertEqual(steps["roleAfterEscalate"], "auditor")

    def test_deactivation_ends_the_session_and_the_token(self):
        steps = self.report["steps"]
        self.assertEqual(steps["tokenBefore"], "pong")
        self.assertEqual(steps["deactivated"]["url"],
                         "/account/carol/settings?msg=ACCOUNT_PROFILE_UPDATED")
        self.assertEqual(steps["auditorAfter"], "/?msg=LOGIN_REQUIRED")
        self.assertEqual(steps["auditorNotice"], ["Login required."])
        self.assertIn("INVALID_API_TOKEN", steps["tokenAfter"])
        self.assertEqual(steps["signInAgain"], "?msg=INVALID_CREDENTIALS")

    def test_delete_asks_first_and_spares_the_builtin_accounts(self):
        steps = self.report["steps"]
        self.assertEqual(steps["builtinDeletes"], 0)
        self.assertIn("Delete account carol?", steps["dialogText"])
        self.assertIn("API tokens stop working", steps["dialogText"])
        self.assertEqual(steps["deletedNotice"], ["Deleted."])
        self.assertEqual(steps["afterDelete"]["console"], [])
        self.assertEqual(steps["afterDelete"]["bad"], [])
        self.assertEqual(steps["rowsAfterDelete"], 2)  # admin and auditor


if __name__ == "__main__":
    unittest.main()
