"""The administrator's dashboard, its event streams and /metrics, on a daemon that receives mail
over SMTP from swaks: in headless Chromium the page draws its charts and shows new mail without
a reload, a closed page frees its streams on the daemon at once, a domain's archiving charts
draw from the statistics API, and /metrics passes `promtool check metrics` with totals equal to
what the dashboard's streams say. Screenshots are kept under <build>/e2e-artefacts/dashboard/."""

import email.utils
import http.client
import json
import os
import shutil
import subprocess
import time
import unittest
import urllib.request

from harness import ARCHIVE_DOMAIN, BUILD_DIR, KORVIDCTL, archiving_daemon, free_port, require
from webclient import Browser

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/bin/chromium"
ADMIN_PASSWORD = "Admin-password-for-dashboard-1"
HOSTED = "example.com"
RCPT = f"archive@{ARCHIVE_DOMAIN}"
PAGE_MESSAGES = 3  # what dashboard_page.mjs sends while the page is open


def swaks(port, sender, to, subject, message_id, date):
    r = subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", "--to", RCPT, "--from", sender,
                        "--h-To", to, "--h-Subject", subject, "--h-Date", date,
                        "--h-Message-Id", f"<{message_id}>", "--body", f"{subject}.",
                        "--hide-all"], capture_output=True, text=True, timeout=60)
    return r.returncode


def parse_metrics(text):
    """{name or name{labels}: value} of the samples of an exposition."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = int(value)
    return out


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require(os.path.exists(CHROMIUM), "chromium", "scripts/install-deps installs it")
        require(os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")),
                "playwright-core", "scripts/install-deps runs npm ci in tests/e2e")
        require(shutil.which("swaks") is not None, "swaks",
                "scripts/install-deps installs it (scripts/deps/smtp.apt)")
        require(shutil.which("promtool") is not None, "promtool",
                "scripts/install-deps installs the prometheus package (scripts/deps/web.apt)")
        cls.smtp_port = free_port()
        cls.base, cls.daemon = archiving_daemon(cls.smtp_port, hosted=HOSTED)
        r = subprocess.run([KORVIDCTL, "account", "password", "admin"],
                           input=ADMIN_PASSWORD + "\n",
                           env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        with open(cls.base.join("settings.json")) as f:
            cls.web = json.load(f)["web_bind_address"]
        cls.url = f"http://{cls.web}"
        cls.artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "dashboard")
        shutil.rmtree(cls.artefacts, ignore_errors=True)
        r = subprocess.run(["node", os.path.join(HERE, "web", "dashboard_page.mjs"), cls.url,
                            cls.artefacts, ADMIN_PASSWORD, str(cls.smtp_port), RCPT, HOSTED],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
        cls.report = json.loads(r.stdout)
        cls.delivered = PAGE_MESSAGES

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.base.cleanup()

    def metrics(self):
        with urllib.request.urlopen(self.url + "/metrics", timeout=30) as r:
            self.assertEqual(r.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
            return r.read().decode()

    def first_events(self, browser, path, count):
        """The first `count` events of the stream at `path`, as (name, data) pairs."""
        conn = http.client.HTTPConnection(self.web, timeout=30)
        try:
            conn.request("GET", path, headers={
                "Cookie": "; ".join(f"{c.name}={c.value}" for c in browser.jar)})
            res = conn.getresponse()
            self.assertEqual(res.status, 200)
            self.assertEqual(res.getheader("Content-Type"), "text/event-stream")
            events, name, data = [], "message", None
            while len(events) < count:
                line = res.readline().decode().rstrip("\n")
                if line.startswith("event:"):
                    name = line[6:].strip()
                elif line.startswith("data:"):
                    data = line[5:].strip()
                elif line == "" and data is not None:
                    events.append((name, data))
                    name, data = "message", None
            return events
        finally:
            conn.close()

    def test_page_loads_cleanly_with_charts_at_both_widths(self):
        for label in ("dashboard-1280", "dashboard-390"):
            page = self.report["pages"][label]
            with self.subTest(page=label):
                self.assertTrue(page["landed"].endswith("/dashboard"), page["landed"])
                self.assertEqual(page["charts"], [True, True, True])
                self.assertEqual(page["live"], "live")
                self.assertFalse(page["overflow"], "the page is wider than the screen")
                for key in ("console", "failed", "offsite", "bad", "dialogs", "axe"):
                    self.assertEqual(page[key], [], f"{label}: {key}")
                self.assertTrue(os.path.exists(os.path.join(self.artefacts, label + ".png")))

    def test_new_mail_shows_on_the_open_page_within_ten_seconds(self):
        live = self.report["live"]
        self.assertTrue(live["sameDocument"], "the page was reloaded")
        self.assertEqual(int(live["before"].replace(",", "")) + PAGE_MESSAGES,
                         int(live["after"].replace(",", "")), live)
        self.assertLess(live["ms"], 10000, live)
        self.assertEqual(live["today"], str(PAGE_MESSAGES))

    def test_a_closed_page_frees_its_streams_within_five_seconds(self):
        for label in ("dashboard-1280", "dashboard-390"):
            page = self.report["pages"][label]
            with self.subTest(page=label):
                self.assertEqual(page["streamsOpen"], 2)
                self.assertEqual(page["streamsAfterClose"], 0)
                self.assertLess(page["closedMs"], 5000)

    def test_domain_charts_draw_from_the_statistics_api(self):
        stats = self.report["domainStats"]
        self.assertEqual(stats["charts"], [True, True, True])
        self.assertEqual(stats["sent"], str(PAGE_MESSAGES))
        self.assertEqual(stats["rows"], 24)

    def test_metrics_parse_and_agree_with_the_dashboard(self):
        # A load: new messages, one sent twice (the same header fields: the same message), one
        # that concerns no hosted domain.
        date = email.utils.formatdate()
        for i in range(12):
            self.assertEqual(swaks(self.smtp_port, f"carol@{HOSTED}", f"dan@{HOSTED}",
                                   f"load {i}", f"load-{i}@{HOSTED}", date), 0)
        self.assertEqual(swaks(self.smtp_port, f"carol@{HOSTED}", f"dan@{HOSTED}",
                               "load 0", f"load-0@{HOSTED}", date), 0)
        swaks(self.smtp_port, "eve@elsewhere.test", "bob@elsewhere.test", "stray", "stray@x.test",
              date)
        delivered = self.delivered + 14

        # Archived and indexed, and the figures still for a moment (but the count of web
        # answers, which each look raises).
        deadline, last, m = time.monotonic() + 90, None, {}
        while time.monotonic() < deadline:
            m = {k: v for k, v in parse_metrics(self.metrics()).items()
                 if not k.startswith("korvid_web_requests_total")}
            done = (m.get('korvid_queue_messages{state="pending"}') == 0 and
                    m.get("korvid_index_documents") == m.get("korvid_archive_messages"))
            if done and m == last:
                break
            last = m
            time.sleep(1.5)
        else:
            self.fail(f"the archive did not settle: {m}")

        text = self.metrics()
        check = subprocess.run(["promtool", "check", "metrics"], input=text,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr + text)
        m = parse_metrics(text)

        browser = Browser(self.url)
        status, headers, _ = browser.sign_in("admin", ADMIN_PASSWORD)
        self.assertEqual((status, headers.get("Location")), (302, "/dashboard"))
        time.sleep(1.2)  # past the age of the figures the streams share
        [(_, record)] = self.first_events(browser, "/sse/dashboard", 1)
        record = json.loads(record)
        counters = dict(self.first_events(browser, "/sse/stats/counter", 3))
        monthly = json.loads(counters["monthly"])["datasets"]

        self.assertEqual(m["korvid_archive_messages"], int(record["msgs"]))
        self.assertEqual(m["korvid_archive_messages"], self.delivered + 12)
        self.assertEqual(m["korvid_index_documents"], int(record["fts_doc_count"]))
        self.assertEqual(m['korvid_queue_messages{state="pending"}'], int(record["smtp_queued"]))
        self.assertEqual(m['korvid_queue_messages{state="failed"}'],
                         int(record["smtp_parse_errors"]))
        self.assertEqual(m['korvid_archive_stored_bytes{kind="message"}'],
                         record["msg_archived_bytes"])
        self.assertEqual(m["korvid_messages_archived_total"], sum(monthly["archived"]))
        self.assertEqual(m["korvid_messages_duplicated_total"], sum(monthly["duplicated"]))
        self.assertEqual(m["korvid_messages_rejected_total"], sum(monthly["rejected"]))
        self.assertGreaterEqual(m["korvid_messages_duplicated_total"], 1)
        self.assertGreaterEqual(m["korvid_messages_rejected_total"], 1)
        self.assertEqual(m["korvid_messages_received_total"], delivered)
        self.assertGreaterEqual(m["korvid_smtp_sessions_total"], delivered)
        self.assertEqual(m["korvid_smtp_sessions_open"], 0)
        self.assertGreater(m['korvid_web_requests_total{code="200"}'], 0)
        # The two streams just read are let go of as soon as their connections closed.
        deadline = time.monotonic() + 5
        while parse_metrics(self.metrics())["korvid_web_event_streams_open"] != 0:
            self.assertLess(time.monotonic(), deadline, "a closed stream stayed open")
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
