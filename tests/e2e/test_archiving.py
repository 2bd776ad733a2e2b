"""Mail reaching korvidd is archived: stored once, blobs readable, and nothing accepted is lost.

Two peers hand mail over: a private Postfix whose `always_bcc` copies a mixed batch to the
archiving address, and plain SMTP clients loading the daemon while it is killed with SIGKILL.
"""

import os
import re
import shutil
import signal
import smtplib
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
from email.message import EmailMessage

from harness import KORVIDCTL, BaseDir, Daemon, archiving_settings, free_port, run
from test_postfix_relay import ARCHIVE_DOMAIN, LOCAL_DOMAIN, PrivatePostfix, require_postfix


def settings(port):
    return archiving_settings(port)


def start_daemon(base):
    daemon = Daemon(base, ["-foreground"])
    daemon.wait_for("is running.")
    return daemon


def host_domain(base):
    with sqlite3.connect(base.join("db", "settings.db")) as db:
        db.execute("INSERT OR IGNORE INTO domains (domain, active) VALUES ('example.com', 1)")


def query(base, db_name, sql, args=()):
    path = base.join("db", db_name)
    if not os.path.exists(path):
        return []
    db = sqlite3.connect(path, timeout=10)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def archived_huids(base):
    """Every huid in messages.db, one entry per row (so a double archive shows twice)."""
    return [str(r[0]) for r in query(base, "messages.db", "SELECT huid FROM messages")]


def queue_len(base):
    rows = query(base, "smtp_queue.db", "SELECT COUNT(*) FROM smtp_queue")
    return rows[0][0] if rows else 0


def wait_archived(base, huids, timeout=180):
    """Waits until the SMTP queue is empty and every one of `huids` has a messages row."""
    want = set(huids)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if queue_len(base) == 0 and want <= set(archived_huids(base)):
            return True
        time.sleep(0.3)
    return False


def decrypt(base, path):
    return subprocess.run(
        f"openssl enc -d -aes-256-cbc -pbkdf2 -iter 10000 -md sha256 "
        f"-pass file:{base.join('secret.key')} -in {path} | gunzip",
        shell=True, capture_output=True, timeout=60)


def queue_errors(base):
    return query(base, "smtp_queue.db", "SELECT huid, has_error, error FROM smtp_queue")


# Attachment contents of the mixed batch: SHARED goes into three messages, TWIN twice into one.
SHARED = os.urandom(40000)
TWIN = os.urandom(25000)
SOLO = os.urandom(35000)


def mixed_batch():
    tag = f"{os.getpid()}-{int(time.time())}"

    def base_msg(i, subject):
        msg = EmailMessage()
        msg["From"] = "Alice <alice@example.com>"
        msg["To"] = f"bob@{LOCAL_DOMAIN}"
        msg["Subject"] = subject
        msg["Message-ID"] = f"<archiving-{i:02d}-{tag}@example.com>"
        msg["Date"] = "Tue, 03 Mar 2026 10:00:00 +0000"
        return msg

    msgs = []
    plain = base_msg(0, "plain text only")
    plain.set_content("Just words, no parts.\n")
    msgs.append(plain)

    html = base_msg(1, "html body")
    html.set_content("Plain alternative.\n")
    html.add_alternative("<html><body><p>HTML <b>body</b></p></body></html>", subtype="html")
    msgs.append(html)

    for i in (2, 3, 4):
        m = base_msg(i, f"shared attachment {i}")
        m.set_content(f"Message {i} carries the shared figures.\n")
        m.add_attachment(SHARED, maintype="application", subtype="octet-stream",
                         filename=f"figures-{i}.bin")
        msgs.append(m)

    twins = base_msg(5, "same file twice")
    twins.set_content("The same file, attached twice.\n")
    for name in ("copy-a.bin", "copy-b.bin"):
        twins.add_attachment(TWIN, maintype="application", subtype="octet-stream", filename=name)
    msgs.append(twins)

    solo = base_msg(6, "solo attachment and shared one")
    solo.set_content("One new file and the shared one.\n")
    solo.add_attachment(SOLO, maintype="application", subtype="pdf", filename="solo.pdf")
    solo.add_attachment(SHARED, maintype="application", subtype="octet-stream",
                        filename="figures-again.bin")
    msgs.append(solo)
    return msgs


DISTINCT_ATTACHMENTS = 3  # SHARED, TWIN, SOLO


class PostfixMixedBatch(unittest.TestCase):
    def setUp(self):
        require_postfix()
        self.korvid_port = free_port()
        self.base = BaseDir(settings=settings(self.korvid_port))
        self.addCleanup(self.base.cleanup)
        self.daemon = start_daemon(self.base)
        self.addCleanup(self.stop_daemon)
        host_domain(self.base)

        self.tmp = tempfile.mkdtemp(prefix="korvid-postfix-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.postfix = PrivatePostfix(self.tmp, free_port(), self.korvid_port)
        self.postfix.start()
        self.addCleanup(self.postfix.stop)

    def stop_daemon(self):
        code = self.daemon.stop()
        self.assertEqual(code, 0, "\n".join(self.daemon.lines))

    def send(self, msgs):
        deadline = time.monotonic() + 30
        while True:
            try:
                client = smtplib.SMTP("127.0.0.1", self.postfix.port, timeout=30)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        with client:
            for m in msgs:
                self.assertEqual(client.send_message(m), {})

    def context(self):
        return (f"\nqueue: {queue_errors(self.base)}\nmaillog:\n{self.postfix.log()}\nkorvidd:\n"
                + "\n".join(self.daemon.lines))

    def saved_by_postfix(self):
        return re.findall(rf"to=<archive@{re.escape(ARCHIVE_DOMAIN)}>.*status=sent "
                          r"\(250 2\.0\.0 saved as (\d+)\)", self.postfix.log())

    def test_mixed_batch_is_archived_once_with_attachments_deduplicated(self):
        msgs = mixed_batch()
        self.send(msgs)
        deadline = time.monotonic() + 120
        while len(self.saved_by_postfix()) < len(msgs) and time.monotonic() < deadline:
            time.sleep(0.3)
        saved = self.saved_by_postfix()
        self.assertEqual(len(saved), len(msgs), self.context())
        self.assertEqual(len(set(saved)), len(msgs), self.context())
        self.assertTrue(wait_archived(self.base, saved), self.context())
        # Let a late redelivery or a second pass show up as an extra row.
        time.sleep(2)

        huids = archived_huids(self.base)
        self.assertEqual(sorted(huids), sorted(saved), self.context())
        self.assertEqual(queue_len(self.base), 0, self.context())
        auids = [r[0] for r in query(self.base, "attachments.db", "SELECT auid FROM attachments")]
        self.assertEqual(len(auids), DISTINCT_ATTACHMENTS, f"{auids}" + self.context())
        self.assertEqual(len(set(auids)), DISTINCT_ATTACHMENTS)

        verify = run([KORVIDCTL, "verify"], base=self.base, timeout=120)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

        # Every message blob opens with the documented openssl command; each is the right one.
        paths = dict(query(self.base, "messages.db", "SELECT huid, path FROM messages"))
        subjects = set()
        for huid, path in paths.items():
            dec = decrypt(self.base, path)
            self.assertEqual(dec.returncode, 0, f"{huid} {path}: {dec.stderr}")
            subject = re.search(rb"^Subject: (.*?)\r?$", dec.stdout, re.M)
            self.assertIsNotNone(subject, dec.stdout[:500])
            subjects.add(subject.group(1).decode())
            if b"shared attachment" in subject.group(1):
                # The attachment was cut out and replaced by its placeholder line, which names
                # how its base64 was written.
                self.assertNotIn(SHARED[:48], dec.stdout)
                self.assertRegex(dec.stdout, rb"\r\n\r\nX-Korvid-AUID:\d+ b64=76 crlf\r\n")
        self.assertEqual(subjects, {str(m["Subject"]) for m in msgs})


class KillDuringLoad(unittest.TestCase):
    TOTAL = 150
    THREADS = 4
    KILL_AFTER = 60

    def setUp(self):
        self.port = free_port()
        self.base = BaseDir(settings=settings(self.port))
        self.addCleanup(self.base.cleanup)
        self.daemon = start_daemon(self.base)
        self.addCleanup(self.daemon.kill)
        host_domain(self.base)

    def message(self, i):
        msg = EmailMessage()
        msg["From"] = "alice@example.com"
        msg["To"] = "bob@example.com"
        msg["Subject"] = f"load {i:03d}"
        msg["Message-ID"] = f"<load-{i:03d}-{os.getpid()}-{time.time_ns()}@example.com>"
        msg["Date"] = "Tue, 03 Mar 2026 10:00:00 +0000"
        msg.set_content(f"Load message {i}.\n" + "filler line of the load run\n" * 200)
        if i % 5 == 0:
            msg.add_attachment(os.urandom(20000), maintype="application",
                               subtype="octet-stream", filename=f"load-{i}.bin")
        return msg.as_bytes()

    def test_every_250_reply_survives_sigkill_and_is_archived_once(self):
        saved = []  # HUIDs of every "250 ... saved as N" reply, in reply order
        lock = threading.Lock()  # guards saved
        enough = threading.Event()
        failures = []

        def sender(first):
            try:
                with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
                    client.ehlo("load.example.com")
                    for i in range(first, self.TOTAL, self.THREADS):
                        body = self.message(i)
                        code, _ = client.mail("alice@example.com")
                        if code != 250:
                            raise smtplib.SMTPException(f"MAIL {code}")
                        code, _ = client.rcpt(f"archive@{ARCHIVE_DOMAIN}")
                        if code not in (250, 251):
                            raise smtplib.SMTPException(f"RCPT {code}")
                        code, text = client.data(body)
                        m = re.search(rb"saved as (\d+)", text)
                        if code == 250 and m:
                            with lock:
                                saved.append(m.group(1).decode())
                                if len(saved) >= self.KILL_AFTER:
                                    enough.set()
                        else:
                            failures.append((i, code, text))
            except (OSError, smtplib.SMTPException) as e:
                # Expected once the daemon is gone.
                failures.append((first, "disconnected", repr(e)))

        threads = [threading.Thread(target=sender, args=(t,)) for t in range(self.THREADS)]
        for t in threads:
            t.start()
        self.assertTrue(enough.wait(120), f"only {len(saved)} replies: {failures}")
        self.daemon.proc.send_signal(signal.SIGKILL)
        for t in threads:
            t.join(60)
        self.daemon.kill()
        with lock:
            replied = list(saved)
        self.assertGreaterEqual(len(replied), self.KILL_AFTER)
        self.assertLess(len(replied), self.TOTAL, "the kill came after the whole load")

        self.daemon = start_daemon(self.base)
        self.addCleanup(self.daemon.kill)
        context = lambda: (f"\nreplied={len(replied)} queue={queue_errors(self.base)[:5]}\n"
                           + "korvidd:\n" + "\n".join(self.daemon.lines[-80:]))
        self.assertTrue(wait_archived(self.base, replied), context())

        huids = archived_huids(self.base)
        for huid in replied:
            self.assertEqual(huids.count(huid), 1, f"HUID {huid}" + context())
        self.assertEqual(len(huids), len(set(huids)), context())

        code = self.daemon.stop()
        self.assertEqual(code, 0, "\n".join(self.daemon.lines))
        verify = run([KORVIDCTL, "verify"], base=self.base, timeout=300)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)


if __name__ == "__main__":
    unittest.main()
