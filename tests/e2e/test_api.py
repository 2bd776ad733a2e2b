"""The HTTP API as the import tool and monitoring scripts use it, with a token made on the
settings page: a message handed in is archived in its owner's name, searchable for that owner
and downloaded as it was sent; offering it again, also from ten importers at once, queues
nothing more; the statistics count it; and the API documentation page works in headless
Chromium for the administrator. Screenshots are kept under <build>/e2e-artefacts/api/."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import BUILD_DIR, KORVIDCTL, archiving_daemon, free_port, require
from webclient import Browser

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
ADMIN_PASSWORD = "Admin-password-for-the-api-1"
OWNER = "ann@example.com"

# Every route of the "/api" group, as the documentation lists them (below its server "/api").
API_ROUTES = sorted([
    "GET /ping", "GET /email/verify_duplicate/{huid}", "POST /email/verify_duplicates",
    "POST /email/enqueue", "GET /archiving_stats/global", "GET /archiving_stats",
    "GET /archiving_stats/last",
])


def message(subject, body="Hello from the importer.\r\n"):
    """A message between two outside addresses with one attachment: only its owner ties it to
    the hosted domain."""
    return (
        "From: Bob <bob@elsewhere.example>\r\n"
        "To: Carol <carol@elsewhere.example>\r\n"
        f"Subject: {subject}\r\n"
        f"Message-ID: <{re.sub(r'[^a-z0-9]', '-', subject.lower())}@elsewhere.example>\r\n"
        "Date: Tue, 02 Jun 2026 09:30:00 +0200\r\n"
        "MIME-Version: 1.0\r\n"
        'Content-Type: multipart/mixed; boundary="b1"\r\n'
        "\r\n"
        "--b1\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "\r\n"
        f"{body}"
        "--b1\r\n"
        'Content-Type: application/pdf; name="report.pdf"\r\n'
        'Content-Disposition: attachment; filename="report.pdf"\r\n'
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n"
        "JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoKdHJhaWxlcgo8PC9S\r\n"
        "b290IDEgMCBSPj4KJSVFT0YK\r\n"
        "--b1--\r\n"
    ).encode()


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.path.exists(CHROMIUM), "chromium", "scripts/install-deps installs it")
        require(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                "playwright-core", "scripts/install-deps installs it (tests/e2e/package.json)")
        cls.base, cls.daemon = archiving_daemon(free_port())
        try:
            r = subprocess.run([KORVIDCTL, "account", "password", "admin"],
                               input=ADMIN_PASSWORD + "\n",
                               env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
            with open(cls.base.join("settings.json")) as f:
                cls.url = "http://" + json.load(f)["web_bind_address"]
            # The token, made where an administrator makes one.
            cls.admin = Browser(cls.url)
            status, headers, _ = cls.admin.sign_in("admin", ADMIN_PASSWORD)
            assert (status, headers.get("Location")) == (302, "/dashboard"), (status, headers)
            status, _, html = cls.admin.request("POST", "/settings/ssr/api_token", {})
            m = re.search(r'id="new-api-token" type="text" value="([A-Za-z0-9_-]{43})"', html)
            assert status == 200 and m, html
            cls.token = m.group(1)
        except BaseException:
            cls.daemon.kill()
            cls.base.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()

    def api(self, method, path, body=None, token=None):
        """(status, answer): the answer as JSON when it is JSON, else as text."""
        req = urllib.request.Request(self.url + "/api" + path, data=body, method=method,
                                     headers={"X-Korvid-API-Token": token or self.token})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                status, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode()
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def enqueue(self, raw, owner=OWNER):
        return self.api("POST", "/email/enqueue?" + urllib.parse.urlencode({"owner": owner}), raw)

    def ctl(self, *args):
        r = subprocess.run([KORVIDCTL, *args], env={**os.environ, "KORVID_BASE_DIR": self.base.path},
                           capture_output=True, timeout=60)
        return r.returncode, r.stdout, r.stderr.decode(errors="replace")

    def huid_of(self, raw, owner):
        """The HUID korvidctl's parser gives `raw` imported for `owner`."""
        with tempfile.NamedTemporaryFile(suffix=".eml") as f:
            f.write(raw)
            f.flush()
            code, out, err = self.ctl("parse", f.name, "--owner", owner)
        self.assertEqual(code, 0, err)
        return str(json.loads(out.decode().splitlines()[0])["huid"])

    def wait_archived(self, huid, timeout=60):
        """The message rebuilt by korvidctl once archived and searchable for its owner."""
        deadline = time.monotonic() + timeout
        while True:
            code, out, _ = self.ctl("message", huid)
            if code == 0:
                _, found, _ = self.ctl("search", "--field", "Metadata.HUID", "--value", huid,
                                       "--owner", OWNER, "--huids")
                if huid in found.decode().split():
                    return out
            self.assertLess(time.monotonic(), deadline, f"{huid} was not archived in time")
            time.sleep(0.3)

    def test_1_handed_in_message_is_archived_for_its_owner(self):
        self.assertEqual(self.api("GET", "/ping"), (200, "pong"))
        self.assertEqual(self.api("GET", "/ping", token="x" * 43)[1]["_msg"], "INVALID_API_TOKEN")

        raw = message("Quarterly report")
        # The "+extension" of the owner is dropped: the message is Ann's.
        huid = self.huid_of(raw, OWNER)
        self.assertEqual(self.api("GET", f"/email/verify_duplicate/{huid}"),
                         (200, {"_success": True, "_is_duplicated": False, "_msg": ""}))
        self.assertEqual(self.enqueue(raw, owner="Ann+import@example.com"),
                         (200, {"_success": True, "_msg": ""}))
        self.assertEqual(self.enqueue(raw)[1],
                         {"_success": True, "_is_duplicated": True, "_msg": "Duplicate"})

        stored = self.wait_archived(huid)
        # Downloaded as sent, with only the owner field the archive adds in front.
        self.assertEqual(stored, b"X-Korvid-Owner: " + OWNER.encode() + b"\r\n" + raw)
        # Searchable for its owner only.
        _, other, _ = self.ctl("search", "--field", "Metadata.HUID", "--value", huid, "--owner",
                               "bob@example.com", "--huids")
        self.assertNotIn(huid, other.decode().split())
        self.assertEqual(self.enqueue(raw)[1]["_msg"], "Duplicate")
        _, answer = self.api("POST", "/email/verify_duplicates",
                             json.dumps({"huids": [huid, "1234567890"]}).encode())
        self.assertEqual(answer, {"_success": True, "exist_huids": [huid]})

        # An owner that is not exactly one address is refused, and nothing is queued.
        refused = message("Refused owner")
        for owner in ["", "eve@evil.example\r\nann@example.com", "ann@example.com, eve@evil.example"]:
            self.assertEqual(self.enqueue(refused, owner=owner)[1],
                             {"_success": False, "_msg": "INVALID_EMAIL"}, owner)
        self.assertEqual(self.api("POST", "/email/enqueue?owner=" + OWNER, b"")[1]["_msg"],
                         "INVALID_FORM_DATA")

        # The statistics count it for Ann and her domain.
        _, answer = self.api("GET", "/archiving_stats/global")
        self.assertGreaterEqual(answer["data"]["msgs"], 1, answer)
        _, answer = self.api("GET", "/archiving_stats/last?mailbox=" + OWNER + "&day=7")
        self.assertEqual(len(answer["data"]["t"]), 7, answer)
        _, answer = self.api("GET", "/archiving_stats?account=example.com&year=2026")
        self.assertEqual(answer["data"][0]["time"], 2026, answer)
        self.assertGreaterEqual(answer["data"][0]["num_received"], 1, answer)

    def test_2_ten_importers_at_once_queue_one_message(self):
        raw = message("Offered ten times at once")
        answers = [None] * 10
        start = threading.Barrier(10)

        def offer(i):
            start.wait()
            answers[i] = self.enqueue(raw)[1]

        threads = [threading.Thread(target=offer, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(answers.count({"_success": True, "_msg": ""}), 1, answers)
        self.assertEqual(
            answers.count({"_success": True, "_is_duplicated": True, "_msg": "Duplicate"}), 9)
        huid = self.huid_of(raw, OWNER)
        self.assertEqual(self.wait_archived(huid),
                         b"X-Korvid-Owner: " + OWNER.encode() + b"\r\n" + raw)

    def test_3_documentation_page_in_chromium(self):
        artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "api")
        shutil.rmtree(artefacts, ignore_errors=True)
        r = subprocess.run(["node", os.path.join(HERE, "web", "api_docs_page.mjs"), self.url,
                            artefacts, ADMIN_PASSWORD], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-4000:])
        report = json.loads(r.stdout)
        self.assertEqual(report["status"], 200, report)
        for what in ("console", "failed", "offsite", "bad", "dialogs"):
            self.assertEqual(report[what], [], what)
        self.assertEqual(sorted(report["operations"]), API_ROUTES)
        self.assertEqual(report["servers"], ["/api"])
        self.assertEqual(report["ping"], {"status": 200, "body": "pong"})
        # Anyone but an administrator is turned away.
        status, headers, _ = Browser(self.url).request("GET", "/docs/api/")
        self.assertEqual((status, headers.get("Location")), (302, "/?msg=LOGIN_REQUIRED"))


if __name__ == "__main__":
    unittest.main()
