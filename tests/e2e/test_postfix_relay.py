"""Postfix as the site's mail server: `always_bcc` hands korvidd a copy of every message it relays.

A private Postfix instance (own configuration, queue and data directories under a temporary
directory, listening on loopback only) accepts a batch of messages for a local domain whose mail is
discarded, and copies each one to the archiving address, which its transport map routes to the
running korvidd. Needs root (Postfix's master runs as root) and the postfix package.
"""

import os
import re
import shutil
import signal
import smtplib
import sqlite3
import subprocess
import tempfile
import time
import unittest
from email.message import EmailMessage

from harness import (ARCHIVE_DOMAIN, BaseDir, Daemon, accepted_huids, archiving_settings,
                     free_port, read, require, require_root)
LOCAL_DOMAIN = "local.example.test"
POSTFIX = shutil.which("postfix") or "/usr/sbin/postfix"
POSTCONF = shutil.which("postconf") or "/usr/sbin/postconf"
BATCH = 20


def postfix_available():
    return (os.path.exists(POSTFIX) and os.path.exists(POSTCONF)
            and os.path.exists("/etc/postfix/main.cf") and os.path.exists("/etc/postfix/master.cf"))


def require_postfix():
    """A private Postfix instance needs the postfix package and root (its master runs as root)."""
    require(postfix_available(), f"Postfix ({POSTFIX}, {POSTCONF} and /etc/postfix)",
            "scripts/install-deps installs it (scripts/deps/smtp.apt)")
    require_root("a private Postfix instance")


class PrivatePostfix:
    """A Postfix instance confined to `root`; never the system's own service."""

    def __init__(self, root, smtpd_port, korvid_port):
        self.root = root
        self.conf = os.path.join(root, "etc")
        self.queue = os.path.join(root, "spool")
        self.data = os.path.join(root, "lib")
        self.maillog = os.path.join(root, "maillog")
        self.port = smtpd_port
        # The queue directory must be reachable by the unprivileged postfix user.
        os.chmod(root, 0o755)
        os.makedirs(self.conf)
        os.makedirs(self.queue, mode=0o755)
        for name in ("main.cf", "master.cf"):
            shutil.copy("/etc/postfix/" + name, os.path.join(self.conf, name))
        with open(os.path.join(self.conf, "transport"), "w") as f:
            f.write(f"{ARCHIVE_DOMAIN} smtp:[127.0.0.1]:{korvid_port}\n")
        self.postconf("-e",
                      f"queue_directory = {self.queue}",
                      f"data_directory = {self.data}",
                      "compatibility_level = 3.6",
                      "inet_interfaces = 127.0.0.1",
                      "inet_protocols = ipv4",
                      "myhostname = mx.example.com",
                      f"mydestination = {LOCAL_DOMAIN}",
                      "mynetworks = 127.0.0.0/8",
                      "local_recipient_maps =",
                      "alias_maps =",
                      "alias_database =",
                      "local_transport = discard:",
                      f"always_bcc = archive@{ARCHIVE_DOMAIN}",
                      f"transport_maps = texthash:{self.conf}/transport",
                      "relayhost =",
                      "smtp_tls_security_level = none",
                      "smtpd_tls_security_level = none",
                      "smtp_dns_support_level = disabled",
                      f"maillog_file = {self.maillog}",
                      f"maillog_file_prefixes = {root}",
                      "smtpd_banner = $myhostname ESMTP",
                      # Hand the copies over at once instead of on the next queue run.
                      "queue_run_delay = 1s",
                      "minimal_backoff_time = 1s",
                      "maximal_backoff_time = 2s")
        # Listen on a free high port instead of :25, and keep every service out of a chroot:
        # the temporary queue directory has none of the files a chroot jail needs.
        self.postconf("-MX", "smtp/inet")
        self.postconf("-M", f"{smtpd_port}/inet = {smtpd_port} inet n - n - - smtpd")
        self.postconf("-F", "*/*/chroot = n")

    def postconf(self, *args):
        r = subprocess.run([POSTCONF, "-c", self.conf, *args], capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"postconf {args}: {r.stdout}{r.stderr}")

    def command(self, *args, timeout=120):
        return subprocess.run([POSTFIX, "-c", self.conf, *args], capture_output=True, text=True,
                              timeout=timeout)

    def start(self):
        r = self.command("start")
        if r.returncode != 0:
            raise AssertionError(f"postfix start: {r.stdout}{r.stderr}\n{self.log()}")

    def master_pid(self):
        try:
            return int(read(os.path.join(self.queue, "pid", "master.pid")).strip())
        except (OSError, ValueError):
            return None

    def stop(self):
        pid = self.master_pid()
        r = self.command("stop")
        if pid is None:
            return
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}"):
            time.sleep(0.2)
        if os.path.exists(f"/proc/{pid}"):
            # `postfix stop` failed or hangs: end this instance's master only (its children follow).
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return r

    def log(self):
        try:
            return read(self.maillog)
        except OSError:
            return ""


def make_message(i):
    msg = EmailMessage()
    msg["From"] = "Alice <alice@example.com>"
    msg["To"] = f"bob@{LOCAL_DOMAIN}"
    msg["Subject"] = f"relay batch {i:02d}"
    msg["Message-ID"] = f"<postfix-relay-{i:02d}-{os.getpid()}@example.com>"
    msg["Date"] = "Tue, 03 Mar 2026 10:00:00 +0000"
    msg.set_content(f"Message {i} of the relay batch.\n")
    if i in (3, 11):
        msg.add_attachment(os.urandom(30000), maintype="application", subtype="octet-stream",
                           filename=f"figures-{i}.bin")
    return msg


class PostfixRelay(unittest.TestCase):
    def setUp(self):
        require_postfix()
        self.korvid_port = free_port()
        self.base = BaseDir(settings=archiving_settings(self.korvid_port))
        self.addCleanup(self.base.cleanup)
        self.daemon = Daemon(self.base, ["-foreground"])
        self.addCleanup(self.stop_daemon)
        self.daemon.wait_for("is running.")
        with sqlite3.connect(self.base.join("db", "settings.db")) as db:
            db.execute("INSERT INTO domains (domain, active) VALUES ('example.com', 1)")

        self.tmp = tempfile.mkdtemp(prefix="korvid-postfix-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.postfix = PrivatePostfix(self.tmp, free_port(), self.korvid_port)
        self.postfix.start()
        self.addCleanup(self.postfix.stop)

    def stop_daemon(self):
        code = self.daemon.stop()
        self.assertEqual(code, 0, "\n".join(self.daemon.lines))

    def queued_huids(self):
        return accepted_huids(self.base)

    def send_batch(self):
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
            for i in range(BATCH):
                refused = client.send_message(make_message(i))
                self.assertEqual(refused, {})

    def test_always_bcc_copies_every_message_into_the_queue_once(self):
        self.send_batch()
        deadline = time.monotonic() + 120
        while len(self.queued_huids()) < BATCH and time.monotonic() < deadline:
            time.sleep(0.5)
        # Give a late redelivery the chance to show up as an extra row.
        time.sleep(2)
        huids = self.queued_huids()
        log = self.postfix.log()
        context = f"\nmaillog:\n{log}\nkorvidd:\n" + "\n".join(self.daemon.lines)
        self.assertEqual(len(huids), BATCH, context)
        self.assertEqual(len(set(huids)), BATCH, context)
        # Each row is the copy Postfix handed over and saw accepted: none waits for a retry.
        saved = re.findall(rf"to=<archive@{re.escape(ARCHIVE_DOMAIN)}>.*status=sent "
                           r"\(250 2\.0\.0 saved as (\d+)\)", log)
        self.assertEqual(sorted(saved), sorted(huids), context)
        self.assertNotIn("status=deferred", log, context)
        # And each is a different message of the batch.
        enqueued = re.findall(r"Enqueued: .*MessageID=<postfix-relay-(\d+)-", "\n".join(
            self.daemon.lines))
        self.assertEqual(sorted(enqueued), [f"{i:02d}" for i in range(BATCH)], context)

if __name__ == "__main__":
    unittest.main()
