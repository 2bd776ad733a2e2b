"""korvid-import against a running daemon: a maildir of the bench corpus with broken files, a
second run and a run killed half way, an mbox whose bodies hold "From " lines, and IMAP accounts
of a private Dovecot read through its master user.

Each case checks what the archive then holds (every message once, `korvidctl verify` clean,
rebuilt messages byte for byte) beside the summary the tool printed."""

import imaplib
import os
import re
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from dovecot import Dovecot, require_dovecot
from harness import BUILD_DIR, KORVIDCTL, archiving_daemon, free_port, run
from webclient import Browser

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "bench", "corpus"))
import generate  # noqa: E402

IMPORTER = os.path.join(BUILD_DIR, "cmd", "import", "korvid-import")
ADMIN_PASSWORD = "Admin-password-for-imports-1"
OWNER = "importer@acme.example"
MASTER, MASTER_PASSWORD = "archiver", "Master-secret-9f2k"
USERS = {"alice@acme.example": "Alice-secret-71x", "bob@acme.example": "Bob-secret-3kq"}


def summary(output):
    """The counts of the summary block: {"Processed": n, "Queued": n, ...}."""
    block = output[output.index("==== SUMMARY ===="):output.index("==== END SUMMARY ====")]
    return {k: int(v) for k, v in re.findall(r"^- ([A-Za-z ]+): (\d+)", block, re.M)}


def query(base, db, sql):
    path = base.join("db", db)
    if not os.path.exists(path):
        return []
    conn = sqlite3.connect(path, timeout=10)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


def archived(base):
    return [str(r[0]) for r in query(base, "messages.db", "SELECT huid FROM messages")]


def wait_archived(base, count, timeout=600):
    """Waits until `count` messages are archived and the queue is empty; returns the HUIDs."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        huids = archived(base)
        queued = query(base, "smtp_queue.db", "SELECT COUNT(*) FROM smtp_queue")
        if len(huids) >= count and (not queued or queued[0][0] == 0):
            return huids
        time.sleep(0.5)
    raise AssertionError(f"{len(archived(base))} of {count} messages archived after {timeout} s")


def write_corpus_maildir(root, seed, count):
    """`count` corpus messages as a maildir (two thirds in cur/, the rest in new/)."""
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    gen = generate.Generator(seed, count)
    for i in range(count):
        sub = "new" if i % 3 == 2 else "cur"
        name = f"{1700000000 + i}.M{i}P1.host" + (":2,S" if sub == "cur" else "")
        with open(os.path.join(root, sub, name), "wb") as f:
            f.write(gen.message(i))


def mboxrd(messages):
    """The messages as an mboxrd file: every line matching ^>*From  gets one more ">"; only the
    last message may end without a line break."""
    out = []
    for i, m in enumerate(messages):
        out.append(f"From sender{i}@example.org Mon Jan  1 00:00:00 2024\n".encode())
        for line in m.splitlines(keepends=True):
            if re.match(rb"^>*From ", line):
                line = b">" + line
            out.append(line)
        if m.endswith(b"\n"):
            out.append(b"\n")  # the empty line before the next separator
    return b"".join(out)


def without_owner(raw):
    """A rebuilt message without the owner field that archiving inserted at its top."""
    return re.sub(rb"^X-Korvid-Owner: [^\r\n]*\r?\n", b"", raw, count=1)


class Import(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_dovecot()
        cls.base, cls.daemon = archiving_daemon(free_port(), hosted="acme.example")
        cls.tmp = tempfile.mkdtemp(prefix="korvid-import-")
        try:
            with sqlite3.connect(cls.base.join("db", "settings.db")) as db:
                db.execute("INSERT INTO domains (domain, active) VALUES ('acme-gmbh.example', 1)")
            r = subprocess.run([KORVIDCTL, "account", "password", "admin"],
                               input=ADMIN_PASSWORD + "\n",
                               env={**os.environ, "KORVID_BASE_DIR": cls.base.path},
                               capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
            import json
            with open(cls.base.join("settings.json")) as f:
                cls.url = "http://" + json.load(f)["web_bind_address"]
            browser = Browser(cls.url)
            status, headers, _ = browser.sign_in("admin", ADMIN_PASSWORD)
            assert (status, headers.get("Location")) == (302, "/dashboard"), (status, headers)
            status, _, html = browser.request("POST", "/settings/ssr/api_token", {})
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
        subprocess.run(["rm", "-rf", cls.tmp])

    def importer(self, *args, timeout=600, env=None):
        """Runs korvid-import with the token in the environment (never on the command line);
        returns (exit status, standard output, standard error)."""
        e = {**os.environ, "KORVID_API_TOKEN": self.token,
             "KORVID_BASE_DIR": os.path.join(self.tmp, "importer-base"), **(env or {})}
        r = subprocess.run([IMPORTER, *args, "--api-endpoint", self.url], env=e,
                           capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def verify_clean(self):
        v = run([KORVIDCTL, "verify"], base=self.base, timeout=600)
        self.assertEqual(v.returncode, 0, v.stdout[-2000:] + v.stderr[-2000:])

    def message(self, huid):
        r = subprocess.run([KORVIDCTL, "message", huid], capture_output=True, timeout=60,
                           env={**os.environ, "KORVID_BASE_DIR": self.base.path})
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_1_maildir_with_broken_files_then_again(self):
        root = os.path.join(self.tmp, "maildir")
        write_corpus_maildir(root, seed=1, count=2000)
        broken = {"new/empty": b"", "new/binary": bytes(range(256)) * 40,
                  "cur/no-headers.txt": b"Just a note without any header.\n"}
        for name, data in broken.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        os.mkfifo(os.path.join(root, "cur", "a-pipe"))
        os.symlink(os.path.join(root, "gone"), os.path.join(root, "cur", "dangling"))
        before = len(archived(self.base))

        code, out, err = self.importer("maildir", "--path", root, "--owner", "importer+old@acme.example")
        self.assertEqual(code, 0, err[-3000:])
        s = summary(out)
        self.assertEqual(s["Processed"], 2005, out)
        self.assertEqual((s["Invalid format"], s["Errors"]), (3, 2), err[-3000:])
        self.assertEqual(s["Queued"] + s["Duplicated"], 2000, out)
        self.assertEqual(s["Not in time range"], 0)
        for name in [*broken, "cur/a-pipe", "cur/dangling"]:
            self.assertIn(name, err, f"{name} is not reported")
        self.assertIn("Mailbox owner: importer@acme.example", err)

        huids = wait_archived(self.base, before + s["Queued"])
        self.assertEqual(len(huids), before + s["Queued"])
        self.assertEqual(len(set(huids)), len(huids), "a message archived twice")
        self.verify_clean()
        raw = self.message(huids[-1])
        self.assertTrue(raw.startswith(f"X-Korvid-Owner: {OWNER}".encode()), raw[:200])

        code, out, err = self.importer("maildir", "--path", root, "--owner", OWNER)
        self.assertEqual(code, 0, err[-3000:])
        again = summary(out)
        self.assertEqual((again["Queued"], again["Duplicated"]), (0, 2000), out)
        self.assertEqual(len(archived(self.base)), len(huids))

    def test_2_run_killed_half_way_then_restarted(self):
        root = os.path.join(self.tmp, "interrupted")
        write_corpus_maildir(root, seed=7, count=600)
        before = set(archived(self.base))
        cmd = [IMPORTER, "maildir", "--path", root, "--owner", OWNER, "--parallel", "2",
               "--api-endpoint", self.url]
        proc = subprocess.Popen(cmd, env={**os.environ, "KORVID_API_TOKEN": self.token},
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        queued = 0
        for line in proc.stderr:
            if "Queued in" in line:
                queued += 1
                if queued == 200:
                    break
        proc.kill()
        proc.wait()
        proc.stderr.close()
        self.assertEqual(queued, 200, "the first run ended before it was killed")

        code, out, err = self.importer("maildir", "--path", root, "--owner", OWNER)
        self.assertEqual(code, 0, err[-3000:])
        s = summary(out)
        self.assertEqual(s["Queued"] + s["Duplicated"], 600, out)
        self.assertGreaterEqual(s["Duplicated"], 200, out)
        self.assertEqual(s["Errors"], 0, err[-3000:])
        huids = wait_archived(self.base, len(before) + 600)
        self.assertEqual(len(huids), len(set(huids)), "a message archived twice")
        self.assertEqual(len(set(huids) - before), 600)

    def test_3_mbox_with_from_lines_in_bodies(self):
        messages = []
        for i in range(30):
            eol = b"\r\n" if i % 3 == 0 else b"\n"
            lines = [f"From: Sender {i} <sender{i}@example.org>", f"To: {OWNER}",
                     f"Subject: mbox message {i}", f"Message-ID: <mbox-{i}@example.org>",
                     f"Date: Tue, {i % 28 + 1:02d} Feb 2022 10:00:00 +0000", "",
                     "Dear reader,", "From the start of this line it could be a separator.",
                     ">From here it is quoted already.", ">>From two levels deep.",
                     "", "From an empty line before it too.", f"Regards {i}"]
            body = eol.join(x.encode() for x in lines)
            messages.append(body if i == 29 else body + eol)  # the last without a line break
        path = os.path.join(self.tmp, "archive.mbox")
        with open(path, "wb") as f:
            f.write(mboxrd(messages))
        before = set(archived(self.base))

        code, out, err = self.importer("mbox", "--path", path, "--owner", OWNER)
        self.assertEqual(code, 0, err[-3000:])
        s = summary(out)
        self.assertEqual((s["Processed"], s["Queued"], s["Invalid format"]), (30, 30, 0), out)

        new = set(wait_archived(self.base, len(before) + 30)) - before
        self.assertEqual(len(new), 30)
        by_id = {re.search(rb"<mbox-\d+@example.org>", m).group(0): m for m in messages}
        for huid in new:
            rebuilt = self.message(huid)
            mid = re.search(rb"<mbox-\d+@example.org>", rebuilt).group(0)
            self.assertEqual(without_owner(rebuilt), by_id[mid], f"{mid} differs after rebuild")
        self.verify_clean()

    def test_4_imap_accounts_through_the_master_user(self):
        dovecot = Dovecot(USERS, master_users={MASTER: MASTER_PASSWORD})
        self.addCleanup(dovecot.stop)
        folders = {("alice@acme.example", "INBOX"): 250,
                   ("alice@acme.example", "Archive"): 20,
                   ("alice@acme.example", "Sent"): 10,
                   ("bob@acme.example", "INBOX"): 48}
        bob_in_window = 0
        for (user, folder), count in folders.items():
            c = imaplib.IMAP4_SSL("127.0.0.1", dovecot.imaps_port,
                                  ssl_context=ssl._create_unverified_context())
            c.login(user, USERS[user])
            if folder != "INBOX":
                c.create(folder)
            for i in range(count):
                # Bob's mail spreads over 2023, one message a week, at noon.
                epoch = 1672574400 + i * 7 * 86400 if user.startswith("bob") else 1700000000 + i * 60
                when = time.gmtime(epoch)
                if user.startswith("bob") and (3, 1) <= (when.tm_mon, when.tm_mday) < (6, 1):
                    bob_in_window += 1
                msg = (f"From: Peer {i} <peer{i}@example.com>\r\nTo: {user}\r\n"
                       f"Subject: {folder} message {i}\r\nMessage-ID: <{user}-{folder}-{i}@t>\r\n"
                       f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', when)}\r\n\r\n"
                       f"Text {i} of {folder}.\r\n").encode()
                c.append(folder, "", imaplib.Time2Internaldate(epoch), msg)
            c.logout()
        total = sum(folders.values())

        users_file = os.path.join(self.tmp, "users")
        master_file = os.path.join(self.tmp, "master-password")
        with open(master_file, "w") as f:
            f.write(MASTER_PASSWORD + "\n")
        os.chmod(master_file, 0o600)
        common = ["--host", "127.0.0.1", "--port", str(dovecot.imaps_port), "--ssl",
                  "--ca-file", dovecot.cert_file, "--dovecot-master-user", MASTER,
                  "--master-password-file", master_file, "--user-file", users_file,
                  "--debug-imap"]
        before = set(archived(self.base))

        # Bob alone, in a window of three months: the server selects by day.
        with open(users_file, "w") as f:
            f.write("bob@acme.example\n")
        code, out, err = self.importer("imap", *common, "--since-time", "2023-03-01 00:00:00",
                                       "--before-time", "2023-06-01 00:00:00")
        self.assertEqual(code, 0, out[-3000:] + err[-3000:])
        s = summary(out)
        self.assertEqual((s["Processed"], s["Queued"]), (bob_in_window, bob_in_window), out)
        wait_archived(self.base, len(before) + bob_in_window)

        # Everything of both, in batches of 100 UIDs.
        with open(users_file, "w") as f:
            f.write("alice@acme.example\nbob@acme.example\n")
        code, out, err = self.importer("imap", *common, "--parallel", "4")
        self.assertEqual(code, 0, out[-3000:] + err[-3000:])
        s = summary(out)
        self.assertEqual(s["Processed"], total, out)
        self.assertEqual((s["Queued"], s["Duplicated"], s["Errors"]),
                         (total - bob_in_window, bob_in_window, 0), out)
        for label in ("[1-100/250]", "[101-200/250]", "[201-250/250]"):
            self.assertIn(f"alice@acme.example|INBOX|{label} Archiving 100 messages."
                          if label != "[201-250/250]" else
                          f"alice@acme.example|INBOX|{label} Archiving 50 messages.", out)
        new = set(wait_archived(self.base, len(before) + total)) - before
        self.assertEqual(len(new), total)

        log_path = os.path.join(self.tmp, "importer-base", "log", "imap.log")
        with open(log_path, encoding="utf-8", errors="replace") as f:
            protocol = f.read()
        fetched = re.findall(r"UID FETCH ([0-9:,]+) \(UID RFC822.SIZE INTERNALDATE BODY.PEEK\[\]\)",
                             protocol)

        def size(uid_set):
            n = 0
            for part in uid_set.split(","):
                a, _, b = part.partition(":")
                n += int(b or a) - int(a) + 1
            return n
        self.assertIn("1:100", fetched)
        self.assertIn("101:200", fetched)
        self.assertIn("201:250", fetched)
        self.assertEqual(sum(size(u) for u in fetched), total, "every message fetched once")
        for line in protocol.splitlines():
            if re.search(r" C: \S+ (UID )?FETCH ", line):
                self.assertIn("BODY.PEEK[", line, "a fetch that would mark the message seen")
        self.assertIn("LOGIN <redacted> <redacted>", protocol)
        for secret in [MASTER_PASSWORD, *USERS.values()]:
            for where, text in (("the protocol log", protocol), ("the output", out + err)):
                self.assertNotIn(secret, text, f"a password in {where}")

        # Nothing was marked seen: another login finds every message unseen.
        for (user, folder), count in folders.items():
            c = imaplib.IMAP4_SSL("127.0.0.1", dovecot.imaps_port,
                                  ssl_context=ssl._create_unverified_context())
            c.login(user, USERS[user])
            c.select(folder, readonly=True)
            _, seen = c.search(None, "SEEN")
            _, unseen = c.search(None, "UNSEEN")
            self.assertEqual(seen[0].split(), [], f"{user} {folder}")
            self.assertEqual(len(unseen[0].split()), count, f"{user} {folder}")
            c.logout()
        one = next(h for h in new if b"alice@acme.example-Sent-" in self.message(h))
        self.assertTrue(self.message(one).startswith(b"X-Korvid-Owner: alice@acme.example"))


if __name__ == "__main__":
    unittest.main()
