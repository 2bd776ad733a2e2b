"""The operator's administration through korvidctl, against a running daemon and swaks.

Every change korvidctl makes (hosted domains, mailboxes, the SMTP whitelist, failed queue
messages, passwords) is checked by what the running daemon then does with real SMTP deliveries,
and the README's "First message" lines are run as written against a daemon prepared as
scripts/dev-run prepares one.
"""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest

from harness import (ARCHIVE_DOMAIN, BUILD_DIR, KORVIDCTL, BaseDir, Daemon, archiving_settings,
                     free_port, read, require_program, run)

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def swaks(port, sender, to, subject, body="Body text.", extra=(), rcpt=None):
    """Delivers one message; returns (exit status, transcript, HUID or None)."""
    cmd = ["swaks", "--server", f"127.0.0.1:{port}", "--helo", "mx.example.com",
           "--from", sender, "--to", rcpt or f"archive@{ARCHIVE_DOMAIN}",
           "--header", f"From: {sender}", "--header", f"To: {to}",
           "--header", f"Subject: {subject}", "--body", body, *extra]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    m = re.search(r"saved as (\d+)", r.stdout)
    return r.returncode, r.stdout + r.stderr, m.group(1) if m else None


def wait_until(predicate, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.3)
    raise AssertionError(f"timed out waiting for {what}")


class OperatorCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_program("swaks", "smtp.apt")
        cls.port = free_port()
        cls.base = BaseDir(settings=archiving_settings(
            # Only loopback (127.0.0.1, ::1) and listed clients may deliver.
            cls.port, smtpd_allowed_only=True))
        cls.daemon = Daemon(cls.base, ["-foreground"])
        try:
            cls.daemon.wait_for("is running.")
            cls.ok("domain", "add", "example.com")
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
    def ctl(cls, *args, stdin=None):
        e = dict(os.environ, KORVID_BASE_DIR=cls.base.path)
        return subprocess.run([KORVIDCTL, *args], env=e, input=stdin, capture_output=True,
                              text=True, timeout=60)

    @classmethod
    def ok(cls, *args, stdin=None):
        r = cls.ctl(*args, stdin=stdin)
        if r.returncode != 0:
            raise AssertionError(f"korvidctl {' '.join(args)}: {r.returncode}\n{r.stderr}")
        return r.stdout

    def send(self, sender, to, subject, **kw):
        code, out, huid = swaks(self.port, sender, to, subject, **kw)
        self.assertEqual(code, 0, out)
        self.assertIsNotNone(huid, out)
        return huid

    def refused(self, sender, to, subject, text, **kw):
        code, out, huid = swaks(self.port, sender, to, subject, **kw)
        self.assertNotEqual(code, 0, out)
        self.assertIsNone(huid, out)
        self.assertIn(text, out)

    def found(self, subject_word):
        r = self.ctl("search", "--field", "Headers.Subject", "--value", subject_word, "--huids")
        return r.stdout.split() if r.returncode == 0 else []

    def wait_archived(self, huid, word):
        wait_until(lambda: huid in self.found(word), what=f"{huid} to be searchable" +
                   "\n".join(self.daemon.lines[-20:]))

    def failed_rows(self):
        return {line.split()[0]: line for line in self.ok("queue", "list").splitlines()}

    # --- domains ------------------------------------------------------------------------------

    def test_domain_added_then_removed_is_seen_by_the_daemon_at_its_next_message(self):
        self.refused("ann@first.example", "zed@outside.test", "Domain probe one",
                     "does not contain any allowed email address")
        self.assertEqual(self.ok("domain", "add", "First.EXAMPLE"), "first.example added\n")
        self.assertEqual(self.ok("domain", "add", "first.example"),
                         "first.example already hosted\n")
        huid = self.send("ann@first.example", "zed@outside.test", "Domain probe two")
        self.wait_archived(huid, "probe")
        self.assertIn("Subject: Domain probe two", self.ok("message", huid))
        self.assertIn("first.example active mailboxes=1 inactive=0\n", self.ok("domain", "list"))
        self.assertEqual(self.ok("mailbox", "list", "first.example"), "ann@first.example active\n")

        self.assertEqual(self.ok("domain", "remove", "first.example"), "first.example removed\n")
        self.assertNotIn("first.example", self.ok("domain", "list"))
        self.refused("ann@first.example", "zed@outside.test", "Domain probe three",
                     "does not contain any allowed email address")

    # --- mailboxes ----------------------------------------------------------------------------

    def test_deactivated_mailbox_is_not_archived_until_activated(self):
        # Never seen by archiving: deactivating records it at once.
        self.assertEqual(self.ok("mailbox", "deactivate", "Quiet@Example.com"),
                         "quiet@example.com inactive\n")
        self.assertIn("quiet@example.com inactive\n", self.ok("mailbox", "list"))
        self.refused("quiet@example.com", "zed@outside.test", "Mailbox probe one",
                     "does not contain any allowed email address")
        self.assertEqual(self.ok("mailbox", "activate", "quiet@example.com"),
                         "quiet@example.com active\n")
        self.assertIn("quiet@example.com active\n", self.ok("mailbox", "list", "example.com"))
        self.send("quiet@example.com", "zed@outside.test", "Mailbox probe two")

    # --- SMTP whitelist -----------------------------------------------------------------------

    def test_whitelisted_address_may_deliver_until_removed(self):
        # 127.0.0.2 is not one of the loopback addresses allowed without a listing.
        extra = ("--local-interface", "127.0.0.2")
        self.refused("ann@example.com", "zed@outside.test", "Whitelist probe one",
                     "not authorized mail server", extra=extra)
        self.assertEqual(self.ok("whitelist", "add", "127.0.0.2", "::FFFF:198.51.100.7"),
                         "127.0.0.2 added\n198.51.100.7 added\n")
        self.assertEqual(self.ok("whitelist", "add", "127.0.0.2"), "127.0.0.2 already listed\n")
        self.assertEqual(self.ok("whitelist", "list"),
                         "127.0.0.2 allowed\n198.51.100.7 allowed\n")
        self.send("ann@example.com", "zed@outside.test", "Whitelist probe two", extra=extra)
        self.assertEqual(self.ok("whitelist", "remove", "127.0.0.2", "198.51.100.7"),
                         "127.0.0.2 removed\n198.51.100.7 removed\n")
        self.assertEqual(self.ok("whitelist", "list"), "")
        self.refused("ann@example.com", "zed@outside.test", "Whitelist probe three",
                     "not authorized mail server", extra=extra)

    # --- failed messages of the SMTP queue ----------------------------------------------------

    def test_failed_messages_are_listed_retried_and_deleted(self):
        # Archiving fails for real while the archive directory is a plain file: the blob cannot
        # be written, and after its retries the message is marked failed in the queue.
        archive = self.base.join("archive")
        aside = archive + ".aside"
        if os.path.exists(archive):
            os.rename(archive, aside)
        else:
            os.mkdir(aside)
        with open(archive, "w") as f:
            f.write("not a directory\n")
        try:
            keep = self.send("ann@example.com", "zed@outside.test", "Queue probe kept")
            drop = self.send("ann@example.com", "zed@outside.test", "Queue probe dropped")
            rows = wait_until(lambda: (lambda r: r if {keep, drop} <= r.keys() else None)(
                self.failed_rows()), what="two failed queue rows")
        finally:
            os.remove(archive)
            os.rename(aside, archive)
        self.assertRegex(rows[keep], rf'^{keep} failed \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ size=\d+ '
                                     r'subject="Queue probe kept" error=".*saving message.*"$')

        self.assertEqual(self.ok("queue", "retry", keep), f"{keep} queued again\n")
        self.assertEqual(self.ok("queue", "delete", drop), f"{drop} deleted\n")
        self.assertNotIn(keep, self.failed_rows())
        self.assertNotIn(drop, self.failed_rows())
        # No call reaches the daemon: its archiving loop finds the row again by itself.
        self.wait_archived(keep, "kept")
        self.assertIn("Subject: Queue probe kept", self.ok("message", keep))
        self.assertEqual(self.found("dropped"), [])
        r = self.ctl("queue", "delete", drop)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{drop} is not a failed message of the queue", r.stderr)

    # --- account password ---------------------------------------------------------------------

    def test_password_from_standard_input_is_stored_hashed_and_never_shown(self):
        def stored():
            with sqlite3.connect(self.base.join("db", "settings.db")) as db:
                return db.execute("SELECT password FROM accounts WHERE username = 'auditor'"
                                  ).fetchone()[0]

        before = stored()
        secret = "Tr0ub4dor&3-horse"
        r = self.ctl("account", "password", "auditor", stdin=secret + "\n")
        self.assertEqual((r.returncode, r.stdout), (0, "password of auditor changed\n"), r.stderr)
        after = stored()
        self.assertNotEqual(after, before)
        self.assertTrue(after.startswith("$argon2id$"), after)
        for text in (r.stdout, r.stderr, after):
            self.assertNotIn(secret, text)
        # The same password again is salted anew.
        self.ok("account", "password", "auditor", stdin=secret + "\r\n")
        self.assertNotEqual(stored(), after)

        cases = [
            (("account", "password", "auditor"), "", 1, "no password on standard input"),
            (("account", "password", "auditor"), "\n", 1, "the password is empty"),
            (("account", "password", "nobody"), "x\n", 1, 'no account named "nobody"'),
            (("account", "password", "auditor", secret), "", 2, "give the name of one account"),
        ]
        for args, stdin, status, text in cases:
            with self.subTest(args=args, stdin=stdin):
                r = self.ctl(*args, stdin=stdin)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn(secret, r.stdout + r.stderr)

    # --- input checks -------------------------------------------------------------------------

    def test_bad_input_is_refused_with_a_reason_and_changes_nothing(self):
        domains, whitelist = self.ok("domain", "list"), self.ok("whitelist", "list")
        cases = [
            (("domain", "add", "ex ample.com"), 1, 'invalid domain name "ex ample.com"'),
            (("domain", "add", "a..example.com"), 1, "invalid domain name"),
            (("domain", "add", "good.example", "bad-.example"), 1, '"bad-.example"'),
            (("domain", "add", "localhost"), 1, "invalid domain name"),
            (("domain", "remove", "never.example"), 1, "never.example is not a hosted domain"),
            (("mailbox", "deactivate", "x@never.example"), 1, "never.example is not a hosted"),
            (("mailbox", "activate", "not-an-address"), 1, 'invalid e-mail address'),
            (("whitelist", "add", "300.1.2.3"), 1, 'invalid IP address "300.1.2.3"'),
            (("whitelist", "add", "10.0.0.0/8"), 1, "invalid IP address"),
            (("whitelist", "remove", "192.0.2.1"), 1, "192.0.2.1 is not listed"),
            (("queue", "retry", "12x"), 1, 'invalid HUID "12x"'),
            (("queue", "retry", "1234567890123"), 1, "is not a failed message of the queue"),
            (("queue", "retry"), 2, "give HUIDs of failed messages, or --all"),
            (("queue", "delete", "--all", "1234567890123"), 2, "or --all"),
            (("domain",), 2, "usage: korvidctl domain"),
            (("domain", "frob"), 2, 'unknown subcommand "frob"'),
            (("domain", "add"), 2, "give one or more domain names"),
            (("domain", "list", "extra"), 2, "takes no arguments"),
            (("whitelist", "add", "--force", "192.0.2.1"), 2, 'unknown option "--force"'),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.ctl(*args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertIn(text, r.stderr)
        self.assertEqual(self.ok("domain", "list"), domains)
        self.assertEqual(self.ok("whitelist", "list"), whitelist)
        self.assertIn("domain add DOMAIN...", self.ok("domain", "--help"))

    def test_missing_base_directory_is_refused(self):
        gone = os.path.join(tempfile.gettempdir(), f"korvid-no-such-base-{os.getpid()}")
        r = run([KORVIDCTL, "domain", "list"], env={"KORVID_BASE_DIR": gone})
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"base directory {gone} does not exist", r.stderr)
        self.assertFalse(os.path.exists(gone))


def readme_first_message_lines():
    """The command lines of the fenced block under the README's "First message" heading."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    section = text.split("\n## First message\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    return [line for line in block.splitlines() if line.strip() and not line.startswith("#")]


class ReadmeFirstMessage(unittest.TestCase):
    """The README's lines, run as written from a stand-in checkout whose .dev/ was prepared by
    scripts/dev-setup (as scripts/dev-run does) and whose build/ links to the build under test;
    only the SMTP port is moved off 2525 so that a developer's daemon cannot clash."""

    def test_readme_lines_archive_find_and_show_one_message(self):
        require_program("swaks", "smtp.apt")
        lines = readme_first_message_lines()
        self.assertTrue(any(line.startswith("swaks ") for line in lines), lines)
        self.assertTrue(any("korvidctl message" in line for line in lines), lines)

        checkout = tempfile.mkdtemp(prefix="korvid-readme-")
        self.addCleanup(shutil.rmtree, checkout, ignore_errors=True)
        base = os.path.join(checkout, ".dev")
        os.symlink(os.path.abspath(BUILD_DIR), os.path.join(checkout, "build"))
        r = subprocess.run([os.path.join(REPO, "scripts", "dev-setup"), base, KORVIDCTL],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Idempotent: a second run changes nothing and succeeds.
        key = read(os.path.join(base, "secret.key"))
        r = subprocess.run([os.path.join(REPO, "scripts", "dev-setup"), base, KORVIDCTL],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(read(os.path.join(base, "secret.key")), key)

        settings_file = os.path.join(base, "settings.json")
        with open(settings_file) as f:
            settings = json.load(f)
        self.assertEqual(settings["smtpd_bind_address"], "127.0.0.1:2525")
        port = free_port()
        settings.update(smtpd_bind_address=f"127.0.0.1:{port}",
                        web_bind_address=f"127.0.0.1:{free_port()}",
                        web_https_bind_address=f"127.0.0.1:{free_port()}")
        with open(settings_file, "w") as f:
            json.dump(settings, f)

        class Base:
            path = base

        daemon = Daemon(Base, ["-foreground"])
        self.addCleanup(daemon.kill)
        daemon.wait_for("is running.")

        env = {k: v for k, v in os.environ.items() if k != "KORVID_BASE_DIR"}
        exports = []
        outputs = []
        for line in lines:
            command = line.replace("127.0.0.1:2525", f"127.0.0.1:{port}")
            script = "set -e\n" + "\n".join(exports + [command])
            # Archiving and indexing are asynchronous: a korvidctl line that fails or prints
            # nothing is run again, as the README tells its reader.
            deadline = time.monotonic() + (60 if command.startswith("korvidctl") else 0)
            while True:
                r = subprocess.run(["bash", "-c", script], cwd=checkout, env=env,
                                   capture_output=True, text=True, timeout=60)
                if (r.returncode == 0 and r.stdout.strip()) or time.monotonic() >= deadline:
                    break
                time.sleep(0.5)
            self.assertEqual(r.returncode, 0, f"{line}\n{r.stdout}{r.stderr}\n" +
                             "\n".join(daemon.lines[-20:]))
            if command.startswith("export "):
                exports.append(command)
            outputs.append(r.stdout)

        self.assertIn("example.com active", outputs[lines.index(next(
            l for l in lines if l.startswith("korvidctl domain list")))])
        swaks_out = outputs[next(i for i, l in enumerate(lines) if l.startswith("swaks "))]
        huid = re.search(r"saved as (\d+)", swaks_out).group(1)
        shown = outputs[-1]
        self.assertIn("korvidctl message", lines[-1])
        self.assertRegex(shown, r"(?m)^Subject: First message\r?$")
        self.assertIn("Hello, archive.", shown)
        self.assertIn(huid + "\n", outputs[-2])
        self.assertEqual(daemon.stop(), 0, "\n".join(daemon.lines))


if __name__ == "__main__":
    unittest.main()
