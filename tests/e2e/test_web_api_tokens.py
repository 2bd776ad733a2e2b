"""An API token made on the settings fragment works with curl, is stored only as a digest, and
stops working when deleted or when its account is deactivated; sign-in is throttled after ten
failures."""

import json
import os
import re
import sqlite3
import subprocess
import unittest

from harness import KORVIDCTL, archiving_daemon, free_port
from webclient import Browser

PASSWORD = "Admin-password-for-tokens-1"


def curl_ping(base, token):
    r = subprocess.run(["curl", "-s", "-H", f"X-Korvid-API-Token: {token}", base + "/api/ping"],
                       capture_output=True, text=True, timeout=30)
    return r.stdout


class ApiTokens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base, cls.daemon = archiving_daemon(free_port())
        r = subprocess.run([KORVIDCTL, "account", "password", "admin"], input=PASSWORD + "\n",
                           env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        with open(cls.base.join("settings.json")) as f:
            cls.url = "http://" + json.load(f)["web_bind_address"]

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()

    def make_token(self, browser):
        status, _, html = browser.request("POST", "/settings/ssr/api_token", {})
        self.assertEqual(status, 200)
        m = re.search(r'id="new-api-token" type="text" value="([A-Za-z0-9_-]{43})"', html)
        self.assertIsNotNone(m, html)
        return m.group(1)

    def stored_tokens(self):
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            return [row[0] for row in db.execute("SELECT token FROM api_tokens")]

    def test_1_token_lifecycle(self):
        browser = Browser(self.url)
        status, headers, _ = browser.sign_in("admin", PASSWORD)
        self.assertEqual((status, headers.get("Location")), (302, "/dashboard"))
        token = self.make_token(browser)

        self.assertEqual(curl_ping(self.url, token), "pong")
        self.assertEqual(json.loads(curl_ping(self.url, token + "x"))["_msg"], "INVALID_API_TOKEN")
        # Nothing readable keeps the token: the file holds a digest, the list leaves it out.
        stored = self.stored_tokens()
        self.assertNotIn(token, stored)
        self.assertTrue(all(re.fullmatch(r"[0-9a-f]{64}", t) for t in stored), stored)
        _, _, listing = browser.request("GET", "/settings/ssr/api_tokens")
        self.assertNotIn(token, listing)

        # Deleted by its id: refused from then on.
        ids = re.findall(r'hx-delete="/settings/ssr/api_token/(\d+)"', listing)
        self.assertEqual(len(ids), 1, listing)
        status, _, _ = browser.request("DELETE", f"/settings/ssr/api_token/{ids[0]}", {})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(curl_ping(self.url, token))["_msg"], "INVALID_API_TOKEN")

        # A token of a deactivated account is refused.
        second = self.make_token(browser)
        self.assertEqual(curl_ping(self.url, second), "pong")
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            db.execute("UPDATE accounts SET active = 0 WHERE username = 'admin'")
        self.assertNotEqual(curl_ping(self.url, second), "pong")
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            db.execute("UPDATE accounts SET active = 1 WHERE username = 'admin'")

    def test_2_sign_in_is_throttled(self):
        # Last: the ten failures also block this client address for a quarter of an hour.
        browser = Browser(self.url)
        for _ in range(10):
            _, headers, _ = browser.sign_in("auditor", "wrong-password")
            self.assertEqual(headers.get("Location"), "/?msg=INVALID_CREDENTIALS")
        _, headers, _ = browser.sign_in("auditor", "wrong-password")
        self.assertEqual(headers.get("Location"), "/?msg=TOO_MANY_ATTEMPTS")


if __name__ == "__main__":
    unittest.main()
