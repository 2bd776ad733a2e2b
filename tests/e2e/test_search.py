"""Search and conversation threads from the command line, on mail archived through SMTP.

One daemon receives a small corpus from swaks; `korvidctl search` and `korvidctl thread` read
its full-text index while it runs.
"""

import json
import os
import re
import sqlite3
import subprocess
import tempfile
import time
import unittest
from datetime import datetime, timezone
from email.utils import format_datetime

from harness import (ARCHIVE_DOMAIN, KORVIDCTL, BaseDir, Daemon, archiving_settings, free_port,
                     require_program, run)
ALICE = "alice@example.com"
BOB = "bob@example.com"

XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"

# name: (from, to, cc, date, subject, body, [(file name, content type)], extra headers)
CORPUS = {
    # A message with a header the index mapping does not name.
    "M0": ('"Grace Hopper" <grace@example.com>', '"Henry Lab" <henry@lab.test>',
           '"Olga Field" <olga@lab.test>', None, "Zebra checklist", "Checklist for the zebra.",
           [("launch-plan.odt", "application/vnd.oasis.opendocument.text")],
           ["X-Project-Code: ZEBRA-42"]),
    "M1": (ALICE, '"Carol Partner" <carol@partner.test>', None, "Mon, 02 Mar 2026 09:00:00 +0000",
           "Quarterly report for March", "The quarterly figures are attached.",
           [("report.pdf", "application/pdf")], []),
    "M2": ('"Carol Partner" <carol@partner.test>', '"Alice Archer" <alice@example.com>', None,
           "Tue, 03 Mar 2026 10:00:00 +0000", "Re: Quarterly report for March",
           "Thanks, the reports look fine.", [("budget.xlsx", XLSX)], []),
    "M3": (BOB, '"Dave Vendor" <dave@vendor.test>', None, "Wed, 04 Mar 2026 11:00:00 +0000",
           "Contract draft", "Please review the contract draft.", [("contract.docx", DOCX)], []),
    "M4": ('"Dave Vendor" <dave@vendor.test>', '"Bob Builder" <bob@example.com>', None,
           "Thu, 05 Mar 2026 12:00:00 +0000", "Site photos", "Photos from the building site.",
           [("site.png", "image/png")], []),
    "M5": (ALICE, BOB, None, "Fri, 06 Mar 2026 13:00:00 +0000", "Project archive",
           "All old files zipped.", [("old-files.zip", "application/zip")], []),
    "M6": (BOB, '"Alice Archer" <alice@example.com>', None, "Sat, 07 Mar 2026 14:00:00 +0000",
           "Meeting notes", "Notes from the weekly meeting.", [("notes.txt", "text/plain")], []),
    "M7": ('"Erin Quinn" <erin@vendor.test>', ALICE, BOB, "Sun, 08 Mar 2026 15:00:00 +0000",
           "Invoice and timesheet", "Invoice attached with the timesheet.",
           [("invoice.pdf", "application/pdf"), ("hours.xlsx", XLSX)], []),
    # 23:30 UTC on the 9th is already the 10th in Berlin.
    "M8": (ALICE, "carol@partner.test", None, "Mon, 09 Mar 2026 23:30:00 +0000",
           "Lunch on Friday", "Shall we have lunch on Friday at noon?", [], []),
    "M9": ("carol@partner.test", BOB, None, "Tue, 10 Mar 2026 08:00:00 +0000",
           "Report deadline moved", "The deadline for the report moved to April.", [], []),
    "M10": ('"Dave Vendor" <dave@vendor.test>', ALICE, None, "Wed, 11 Mar 2026 09:00:00 +0000",
            "Friday menu", "Menu for lunch: fish on Friday.", [], []),
    "M11": (BOB, '"Carol Partner" <carol@partner.test>', None, "Thu, 12 Mar 2026 10:00:00 +0000",
            "Scanned receipt", "Receipt scan attached.", [("receipt.jpg", "image/jpeg")], []),
    "M12": ('"Frank Outside" <frank@outside.test>', ALICE, None,
            "Fri, 13 Mar 2026 11:00:00 +0000", "Repository access",
            "Please grant repository access.", [], []),
}

# A reply chain: T(n) answers T(n-1). Alice takes part in every message but T3.
THREAD = {
    "T1": (ALICE, "ivan@thread.test", None, 1, "Kickoff"),
    "T2": ("ivan@thread.test", ALICE, None, 2, "Re: Kickoff"),
    "T3": ("ivan@thread.test", "judy@thread.test", "kim@example.com", 3, "Re: Kickoff"),
    "T4": ("judy@thread.test", "ivan@thread.test", ALICE, 4, "Re: Kickoff"),
    "T5": ("ivan@thread.test", ALICE, None, 5, "Re: Kickoff"),
}
THREAD_SEND_ORDER = ["T4", "T2", "T5", "T1", "T3"]


def address_of(header):
    if header is None:
        return None
    m = re.search(r"<([^>]+)>", header)
    return (m.group(1) if m else header).lower()


def participants(fields):
    return {address_of(h) for h in (fields[0], fields[1], fields[2]) if h}


def swaks(port, sender, to, cc, date, subject, body, attachments, headers, tmpdir):
    cmd = ["swaks", "--server", "127.0.0.1", "--port", str(port),
           "--to", f"archive@{ARCHIVE_DOMAIN}", "--helo", "mx.example.com",
           "--from", address_of(sender), "--header", f"From: {sender}", "--header", f"To: {to}",
           "--header", f"Subject: {subject}", "--body", body]
    if cc:
        cmd += ["--header", f"Cc: {cc}"]
    if date:
        cmd += ["--header", f"Date: {date}"]
    for h in headers:
        cmd += ["--header", h]
    for name, ctype in attachments:
        path = os.path.join(tmpdir, name)
        with open(path, "w") as f:
            f.write(f"content of {name}\n")
        cmd += ["--attach-type", ctype, "--attach-name", name, "--attach", "@" + path]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    m = re.search(r"saved as (\d+)", r.stdout)
    if r.returncode != 0 or not m:
        raise AssertionError(f"swaks failed:\n{r.stdout}\n{r.stderr}")
    return m.group(1)


class SearchThroughSMTP(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_program("swaks", "smtp.apt")
        cls.port = free_port()
        cls.base = BaseDir(settings=archiving_settings(cls.port))
        cls.daemon = Daemon(cls.base, ["-foreground"])
        try:
            cls.daemon.wait_for("is running.")
            with sqlite3.connect(cls.base.join("db", "settings.db")) as db:
                db.execute("INSERT INTO domains (domain, active) VALUES ('example.com', 1)")
            cls.huid = {}
            cls.parts = {}
            with tempfile.TemporaryDirectory() as tmp:
                for name, fields in CORPUS.items():
                    cls.huid[name] = swaks(cls.port, *fields, tmp)
                    cls.parts[name] = participants(fields)
                for name in THREAD_SEND_ORDER:
                    sender, to, cc, n, subject = THREAD[name]
                    headers = [f"Message-Id: <t{n}@thread.test>"]
                    if n > 1:
                        refs = " ".join(f"<t{i}@thread.test>" for i in range(1, n))
                        headers += [f"In-Reply-To: <t{n - 1}@thread.test>", f"References: {refs}"]
                    cls.huid[name] = swaks(cls.port, sender, to, cc,
                                           format_datetime(datetime(2025, 6, n, 10, tzinfo=timezone.utc)), subject,
                                           f"Part {n} of the kickoff conversation.", [], headers,
                                           tmp)
                    cls.parts[name] = participants((sender, to, cc))
            cls.name_of = {h: n for n, h in cls.huid.items()}
            cls.wait_until_indexed(len(cls.huid))
        except BaseException:
            cls.daemon.kill()
            cls.base.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        code = cls.daemon.stop()
        cls.base.cleanup()
        assert code == 0, "\n".join(cls.daemon.lines)

    @classmethod
    def wait_until_indexed(cls, count, timeout=120):
        deadline = time.monotonic() + timeout
        total = None
        while time.monotonic() < deadline:
            r = run([KORVIDCTL, "search", "--form", '{"keyword": "*", "limit": 1}'], base=cls.base)
            if r.returncode == 0:
                total = json.loads(r.stdout)["Total"]
                if total >= count:
                    return
            time.sleep(0.3)
        raise AssertionError(f"{total} of {count} messages indexed; daemon output:\n" +
                             "\n".join(cls.daemon.lines))

    def ctl(self, *args):
        r = run([KORVIDCTL, *args], base=self.base, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def search(self, form, owner=None):
        args = ["search", "--form", json.dumps(form)]
        if owner:
            args += ["--owner", owner]
        out = self.ctl(*args)
        return out, [self.name_of[m["Metadata.HUID"]] for m in out["Messages"]]

    def owned(self, owner):
        return {n for n, p in self.parts.items() if owner in p}

    # --- one message, found by each of its fields ---------------------------------------------

    def test_field_queries_find_message_and_return_its_stored_fields(self):
        m0 = self.huid["M0"]
        cases = [
            ("Headers.Subject", "zebra"),
            ("Headers.From", "Hopper"),
            ("Metadata.FromEmail", "grace@example.com"),
            ("Headers.Cc", "Olga"),
            ("Metadata.Recipients", "olga@lab.test"),
            ("Metadata.Recipients", "henry@lab.test"),
            ("Attachments.Name", "launch-plan.odt"),
            ("Attachments.Name", "launch*"),
            ("Headers.X-Project-Code", "ZEBRA-42"),
            ("Headers.X-Project-Code", "zebra-42"),
        ]
        for path, value in cases:
            with self.subTest(path=path, value=value):
                out = self.ctl("search", "--field", path, "--value", value)
                self.assertEqual([h["ID"] for h in out["Hits"]], [m0])
                self.assertEqual(out["Total"], 1)
        fields = out["Hits"][0]["Fields"]
        self.assertEqual(fields["Headers.X-Project-Code"], ["ZEBRA-42"])
        self.assertEqual(fields["Headers.Subject"], ["Zebra checklist"])
        self.assertEqual(fields["Metadata.FromEmail"], "grace@example.com")
        self.assertEqual(sorted(fields["Metadata.Recipients"]), ["henry@lab.test", "olga@lab.test"])
        self.assertEqual(fields["Attachments.Name"], ["launch-plan.odt"])
        self.assertEqual(fields["Metadata.HUID"], m0)
        self.assertTrue(fields["Metadata.HasAttachment"])
        for path, value in [("Headers.X-Project-Code", "OTTER-7"),
                            ("Headers.X-Unknown-Header", "ZEBRA-42"),
                            ("Metadata.Recipients", "OLGA@LAB.TEST")]:
            with self.subTest(path=path, value=value):
                self.assertEqual(self.ctl("search", "--field", path, "--value", value)["Total"], 0)
        # An owner that took no part in it does not reach it through a field query either.
        out = self.ctl("search", "--field", "Headers.X-Project-Code", "--value", "ZEBRA-42",
                       "--owner", ALICE)
        self.assertEqual(out["Total"], 0)

    # --- search forms -----------------------------------------------------------------------

    def test_search_forms_return_exactly_the_expected_messages(self):
        march = {"date_start": "2026-03-01 00:00", "date_end": "2026-04-01 00:00"}
        thread = {"T1", "T2", "T3", "T4", "T5"}
        table = [
            ("keyword", {"keyword": "contract"}, {"M3"}),
            ("keyword, stemmed", {"keyword": "report"}, {"M1", "M2", "M9"}),
            ("keyword, two words", {"keyword": "  photos receipt "}, {"M4", "M11"}),
            ("keyword, attachment name", {"keyword": "budget.xlsx"}, {"M2"}),
            ("keyword, match all", {"keyword": "*"}, set(CORPUS) | thread),
            ("keyword, match all ?*", {"keyword": "?*"}, set(CORPUS) | thread),
            ("phrase", {"keyword": "lunch on Friday", "match_type": "phrase"}, {"M8"}),
            ("phrase words apart", {"keyword": "lunch friday", "match_type": "phrase"}, set()),
            ("same words, no phrase", {"keyword": "lunch on Friday"}, {"M8", "M10"}),
            ("wildcard trailing", {"keyword": "repo*"}, {"M1", "M2", "M9", "M12"}),
            ("wildcard trailing, capitals", {"keyword": "REPO*"}, {"M1", "M2", "M9", "M12"}),
            ("wildcard leading", {"keyword": "*.txt"}, {"M6"}),
            ("wildcard one character", {"keyword": "fil?s"}, {"M5"}),
            ("sender address", {"sender": "carol@partner.test"}, {"M2", "M9"}),
            ("sender address, other case", {"sender": "Carol@Partner.test"}, set()),
            ("sender name", {"sender": "Quinn"}, {"M7"}),
            ("sender address wildcard", {"sender": "*@vendor.test"}, {"M4", "M7", "M10"}),
            ("recipient address", {"recipient": BOB}, {"M4", "M5", "M7", "M9"}),
            ("recipient name", {"recipient": "Builder"}, {"M4"}),
            ("recipient name in Cc", {"recipient": "Olga"}, {"M0"}),
            ("date range, UTC", {"date_start": "2026-03-10 00:00", "date_end": "2026-03-11 00:00"},
             {"M9"}),
            ("date range, Berlin", {"date_start": "2026-03-10 00:00",
                                    "date_end": "2026-03-11 00:00", "timezone": "Europe/Berlin"},
             {"M8", "M9"}),
            ("date end only, exclusive", {"date_end": "2026-03-02 09:00"}, thread),
            ("date end only", {"date_end": "2026-03-02 09:01"}, thread | {"M1"}),
            ("date start after end", {"date_start": "2026-03-11 00:00",
                                      "date_end": "2026-03-10 00:00"}, set()),
            ("has attachment", {"has_attachment": True},
             {"M0", "M1", "M2", "M3", "M4", "M5", "M6", "M7", "M11"}),
            ("excel", {"has_attachment": True, "has_att_excel": True}, {"M2", "M7"}),
            ("word", {"has_attachment": True, "has_att_word": True}, {"M3"}),
            ("pdf", {"has_attachment": True, "has_att_pdf": True}, {"M1", "M7"}),
            ("image", {"has_attachment": True, "has_att_image": True}, {"M4", "M11"}),
            ("archive", {"has_attachment": True, "has_att_archive": True}, {"M5"}),
            ("txt", {"has_attachment": True, "has_att_txt": True}, {"M6"}),
            ("excel or pdf or image", {"has_attachment": True, "has_att_excel": True,
                                       "has_att_pdf": True, "has_att_image": True},
             {"M1", "M2", "M4", "M7", "M11"}),
            ("type flag without has_attachment", {"keyword": "lunch", "has_att_pdf": True},
             {"M8", "M10"}),
            ("sender and attachment", {"sender": ALICE, "has_attachment": True}, {"M1", "M5"}),
            ("keyword and recipient", {"keyword": "quarterly", "recipient": "carol@partner.test"},
             {"M1"}),
            ("keyword, sender name and date", dict(march, keyword="friday", sender="Vendor"),
             {"M10"}),
            ("pdf in a date range", dict(march, date_end="2026-03-05 00:00", has_attachment=True,
                                         has_att_pdf=True), {"M1"}),
        ]
        for name, form, expected in table:
            with self.subTest(name):
                out, got = self.search(dict(form, limit=100))
                self.assertEqual(set(got), expected)
                self.assertEqual(len(got), len(set(got)))
                self.assertEqual(out["Total"], len(expected))

    def test_paging_and_both_sort_orders(self):
        march = {"date_start": "2026-03-01 00:00", "date_end": "2026-04-01 00:00"}
        newest = [f"M{i}" for i in range(12, 0, -1)]
        table = [
            ({"limit": 5, "page": 1}, newest[0:5]),
            ({"limit": 5, "page": 2}, newest[5:10]),
            ({"limit": 5, "page": 3}, newest[10:12]),
            ({"limit": 5, "page": 4}, []),
            ({"limit": 5, "page": 1, "sort_by_date_asc": True}, newest[::-1][0:5]),
            ({"limit": 5, "page": 3, "sort_by_date_asc": True}, newest[::-1][10:12]),
            ({"limit": 12}, newest),
        ]
        for extra, expected in table:
            with self.subTest(**extra):
                out, got = self.search(dict(march, **extra))
                self.assertEqual(got, expected)
                self.assertEqual(out["Total"], 12)
                self.assertEqual(out["Limit"], extra["limit"])
                self.assertEqual(out["Page"], extra.get("page", 0))
        out, _ = self.search(dict(march, limit=1, sort_by_date_asc=True))
        m = out["Messages"][0]
        self.assertEqual(m["Metadata.HUID"], self.huid["M1"])
        self.assertEqual(m["Headers.Subject"], "Quarterly report for March")
        self.assertEqual(m["Headers.From"], ALICE)
        self.assertEqual(m["Headers.To"], '"Carol Partner" <carol@partner.test>')
        self.assertEqual(m["Metadata.DateEpoch"], 1772442000)  # 2026-03-02 09:00 UTC
        self.assertTrue(m["Metadata.HasAttachment"])
        self.assertFalse(m["Metadata.HasThread"])
        self.assertGreater(m["Metadata.Size"], 0)
        self.assertRegex(m["Metadata.MessageIDHash"], r"^\d+$")

    def test_errors_go_to_stderr_with_exit_status(self):
        cases = [
            (["search", "--form", '{"date_start": "2026-13-01 00:00"}'], 1, "INVALID_START_DATE"),
            (["search", "--form", '{"date_end": "yesterday"}'], 1, "INVALID_END_DATE"),
            (["search", "--form", '{"keyword": '], 1, "not valid JSON"),
            (["search", "--form", '{"limit": "ten"}'], 1, "limit"),
            (["search", "--form", "{}", "--field", "Body", "--value", "x"], 2, "usage"),
            (["search", "--field", "Body"], 2, "usage"),
            (["search", "--form", "{}", "--owner", "*"], 2, "invalid owner"),
            (["search"], 2, "usage"),
            # A name the index does not know would find nothing without a word.
            (["search", "--field", "body", "--value", "x"], 2, 'unknown field "body" (did you mean "Body"?)'),
            (["search", "--field", "Headers.subject", "--value", "x"], 2, 'did you mean "Headers.Subject"'),
            (["search", "--field", "Subject", "--value", "x"], 2, "known fields: ID, Body, Headers.From"),
            (["search", "--form", '{"Keyword": "x", "sender": "a"}'], 2,
             'unknown search form key "Keyword"; known keys: keyword, match_type'),
            (["thread"], 2, "usage"),
            (["thread", "12x"], 2, "invalid HUID"),
            (["thread", "123"], 2, "invalid HUID"),  # too small to be one
            (["thread", "1234567890123"], 1, "not found"),
            (["thread", self.huid["T3"], "--owner", ALICE], 1, "not found"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = run([KORVIDCTL, *args], base=self.base)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertIn(text, r.stderr)
        with BaseDir() as empty:
            r = run([KORVIDCTL, "search", "--form", "{}"], base=empty)
            self.assertEqual(r.returncode, 1)
            self.assertIn("no full-text index", r.stderr)

    def test_help_lists_fields_and_form_keys_and_huids_feed_message(self):
        r = run([KORVIDCTL, "search", "--help"], base=self.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Headers.Subject", r.stdout)
        self.assertIn("has_att_pdf", r.stdout)
        # A dynamically indexed header is a known field.
        r = run([KORVIDCTL, "search", "--field", "Headers.X-Project-Code", "--value", "ZEBRA-42",
                 "--huids"], base=self.base)
        self.assertEqual((r.returncode, r.stdout), (0, self.huid["M0"] + "\n"), r.stderr)
        r = run([KORVIDCTL, "search", "--form", '{"keyword": "zebra"}', "--huids"], base=self.base)
        self.assertEqual((r.returncode, r.stdout), (0, self.huid["M0"] + "\n"), r.stderr)

    # --- owner restriction --------------------------------------------------------------------

    def test_end_users_see_only_their_messages(self):
        alice, bob = self.owned(ALICE), self.owned(BOB)
        self.assertTrue(alice and bob and alice != bob)
        for owner, mine in [(ALICE, alice), (BOB, bob), ("Alice@Example.com", alice)]:
            forms = [
                ({"keyword": "*"}, mine),
                ({"keyword": "?*"}, mine),
                ({"keyword": "*?"}, mine),
                ({"sender": "*"}, mine),
                ({"recipient": "*"}, mine),
                ({"keyword": "*", "sender": "*", "recipient": "*"}, mine),
                ({"keyword": "?"}, None),
                ({"keyword": "*e*"}, None),
                ({"sender": "*@*"}, None),
                ({"recipient": "*example.com"}, None),
                ({"sender": "?ob@example.com"}, None),
                ({"keyword": "zebra"}, set()),
                ({"sender": "grace@example.com"}, set()),
                ({"has_attachment": True}, None),
                ({"date_start": "2025-01-01 00:00"}, mine),
            ]
            for form, expected in forms:
                with self.subTest(owner=owner, form=form):
                    out, got = self.search(dict(form, limit=100), owner=owner)
                    self.assertLessEqual(set(got), mine)
                    self.assertEqual(out["Total"], len(got))
                    if expected is not None:
                        self.assertEqual(set(got), expected)
        # A wildcard in the owner address is a plain character, never a widening: the address
        # is refused, or matches nobody.
        for owner in ["*@example.com", "?lice@example.com", "alice@example.co*", "*"]:
            with self.subTest(owner=owner):
                r = run([KORVIDCTL, "search", "--form", '{"keyword": "*", "limit": 100}',
                         "--owner", owner], base=self.base)
                if r.returncode == 2:
                    self.assertIn("invalid owner address", r.stderr)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                out = json.loads(r.stdout)
                self.assertEqual((out["Total"], out["Messages"]), (0, []))
        # The same forms without an owner do reach the others' messages.
        _, got = self.search({"sender": "?ob@example.com", "limit": 100})
        self.assertEqual(set(got), {"M3", "M6", "M11"})

    # --- threads ------------------------------------------------------------------------------

    def tree(self, node):
        """A thread node as (name, depth, [children])."""
        return (self.name_of[node["Msg"]["HUID"]], node["Depth"],
                [self.tree(c) for c in node["ChildThreads"]])

    def test_reply_chain_sent_out_of_order_is_one_thread_in_order(self):
        chain = ("T1", 0, [("T2", 1, [("T3", 2, [("T4", 3, [("T5", 4, [])])])])])
        for start in ["T1", "T3", "T5"]:
            with self.subTest(start=start):
                out = self.ctl("thread", self.huid[start])
                self.assertEqual(out["Total"], 5)
                self.assertEqual([self.tree(t) for t in out["Threads"]], [chain])
        root = out["Threads"][0]
        self.assertTrue(root["HasChild"])
        self.assertEqual(root["Msg"]["Subject"], "Kickoff")
        self.assertEqual(root["Msg"]["DateEpoch"], 1748772000)  # 2025-06-01 10:00 UTC
        child = root["ChildThreads"][0]["Msg"]
        self.assertEqual(child["InReplyToMessageIDHash"], root["Msg"]["MessageIDHash"])
        self.assertEqual(child["ReferenceMessageIDHashes"], [root["Msg"]["MessageIDHash"]])
        leaf = root["ChildThreads"][0]["ChildThreads"][0]["ChildThreads"][0]["ChildThreads"][0]
        self.assertFalse(leaf["HasChild"])
        self.assertEqual(leaf["ChildThreads"], [])

    def test_end_user_sees_only_their_part_of_a_thread(self):
        # Alice took no part in T3. Her later messages still join through the References
        # line, which names every ancestor, but their parent T3 is out of her sight, so they
        # stand as top-level nodes after the root; T3 itself never shows.
        expected = [("T1", 0, [("T2", 1, [])]), ("T4", 0, []), ("T5", 0, [])]
        for start in ["T1", "T2", "T4", "T5"]:
            with self.subTest(start=start):
                out = self.ctl("thread", self.huid[start], "--owner", ALICE)
                self.assertEqual(out["Total"], 4)
                self.assertEqual([self.tree(t) for t in out["Threads"]], expected)
        out = self.ctl("thread", self.huid["T3"], "--owner", "kim@example.com")
        self.assertEqual(out["Total"], 1)
        self.assertEqual([self.tree(t) for t in out["Threads"]], [("T3", 0, [])])
        # A message outside any conversation is a thread of its own.
        out = self.ctl("thread", self.huid["M3"])
        self.assertEqual(out["Total"], 1)
        self.assertEqual([self.tree(t) for t in out["Threads"]], [("M3", 0, [])])


if __name__ == "__main__":
    unittest.main()
