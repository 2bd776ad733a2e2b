"""korvidd's start-up, settings file, exit statuses and shutdown, run as a real process."""

import json
import os
import re
import signal
import stat
import unittest

from harness import KORVIDD, BaseDir, Daemon, free_port, read, require_network_namespace, run

LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (DEBUG|INFO|WARN|ERROR) (.*)$")


def test_settings(**extra):
    s = {"smtpd_bind_address": f"127.0.0.1:{free_port()}",
         "web_bind_address": f"127.0.0.1:{free_port()}",
         "web_https_bind_address": f"127.0.0.1:{free_port()}"}
    s.update(extra)
    return s


def messages(lines):
    return [m.group(2) for m in map(LINE.match, lines) if m]


# Everything korvidd prints from the start of its shutdown, in order (daemon.cpp, Shutdown): the
# services it runs stop from the web and intake to indexing, and nothing fails or is left
# printing on the way.
SHUTDOWN_LOG = ["INFO Shutting down Korvid ...",
                "INFO Stopped web service.",
                "INFO Stopped smtp service.",
                "INFO Stopped restore service.",
                "INFO Stopped export service.",
                "INFO Stopped indexing service."]


def shutdown_log(lines):
    """The lines from the first shutdown line on, level and message without the time stamp;
    any other output is kept whole, so that it shows as a difference."""
    out = [f"{m.group(1)} {m.group(2)}" if m else line
           for line, m in ((line, LINE.match(line)) for line in lines)]
    start = SHUTDOWN_LOG[0]
    return out[out.index(start):] if start in out else out


class VersionAndCommandLine(unittest.TestCase):
    def test_version_prints_and_creates_nothing(self):
        with BaseDir(with_key=False) as base:
            os.rmdir(base.path)
            for flag in ("-version", "--version", "-version=true"):
                r = run([KORVIDD, flag], base=base)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "v2.8.0\n")
                self.assertFalse(os.path.exists(base.path))

    def test_malformed_command_line_exits_2_with_usage(self):
        with BaseDir() as base:
            for args in (["-nosuchflag"], ["-parallel=x"], ["-debug=maybe"]):
                r = run([KORVIDD, *args], base=base)
                self.assertEqual(r.returncode, 2, args)
                self.assertIn("Usage of korvidd:", r.stderr)
                self.assertFalse(os.path.exists(base.join("db")))

    def test_help_exits_0(self):
        r = run([KORVIDD, "-h"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("-parallel int", r.stderr)


class SecretKey(unittest.TestCase):
    def test_missing_or_blank_key_ends_startup_with_255(self):
        with BaseDir(with_key=False) as base:
            r = run([KORVIDD, "-foreground"], base=base)
            self.assertEqual(r.returncode, 255)
            self.assertTrue(r.stdout.startswith(
                "failed in initializing config file: failed in initializing secret key.: "
                f"failed in reading secret file: path={base.join('secret.key')}, error="), r.stdout)
            base.write("secret.key", "  \n\t\n")
            r = run([KORVIDD, "-foreground"], base=base)
            self.assertEqual(r.returncode, 255)
            self.assertEqual(r.stdout, "failed in initializing config file: "
                             "failed in initializing secret key.: EMPTY_SECRET_KEY\n")


class FreshStart(unittest.TestCase):
    def test_layout_defaults_and_shutdown_order(self):
        require_network_namespace()
        with BaseDir() as base:
            # The settings file is created by the daemon, so the listeners of a fresh
            # installation bind their default ports: run it where no one else listens.
            d = Daemon(base, ["-foreground"], isolated_network=True)
            try:
                d.wait_for("Korvid v2.8.0 is running.")
            finally:
                code = d.stop(signal.SIGTERM)
            self.assertEqual(code, 0, "\n".join(d.lines))
            for name in ("db", "log", "export", "brand"):
                mode = stat.S_IMODE(os.stat(base.join(name)).st_mode)
                self.assertEqual(mode, 0o700, name)
            path = base.join("settings.json")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            text = read(path)
            self.assertTrue(text.startswith('{\n\t"admin_emails": [],\n'), text)
            s = json.loads(text)
            self.assertEqual(s["log_syslog_server"], "/dev/log")
            self.assertEqual(s["storage_type"], "local")
            self.assertEqual(s["smtpd_bind_address"], ":25")
            self.assertEqual(shutdown_log(d.lines), SHUTDOWN_LOG, "\n".join(d.lines))

    def test_sigint_and_sigquit_also_stop(self):
        for sig in (signal.SIGINT, signal.SIGQUIT):
            with BaseDir(settings=test_settings()) as base:
                d = Daemon(base, ["-foreground"])
                d.wait_for("is running.")
                self.assertEqual(d.stop(sig), 0)
                self.assertEqual(shutdown_log(d.lines), SHUTDOWN_LOG, sig.name)


    def test_soft_open_file_limit_is_raised_to_the_hard_limit(self):
        # Started with a low soft limit, as many service managers do.
        with BaseDir(settings=test_settings()) as base:
            d = Daemon(base, ["-foreground"], prefix=["prlimit", "--nofile=256:4096", "--"])
            try:
                d.wait_for("is running.")
                with open(f"/proc/{d.proc.pid}/limits") as f:
                    line = next(l for l in f if l.startswith("Max open files"))
                self.assertEqual(line.split()[3:5], ["4096", "4096"], line)
            finally:
                self.assertEqual(d.stop(signal.SIGTERM), 0)


class Logging(unittest.TestCase):
    def test_foreground_overrides_file_target_and_leaves_settings_alone(self):
        with BaseDir(settings=test_settings(log_target="file")) as base:
            before = read(base.join("settings.json"))
            d = Daemon(base, ["-foreground"])
            d.wait_for("is running.")
            d.stop()
            self.assertIn("Korvid v2.8.0 is running.", messages(d.lines))
            self.assertEqual(read(base.join("settings.json")), before)
            log = base.join("log", "korvidd.log")
            self.assertFalse(os.path.exists(log) and os.path.getsize(log) > 0)

    def test_level_is_compared_exactly(self):
        for level, debug_shown in (("debug", True), ("Debug", False), ("trace", False)):
            with BaseDir(settings=test_settings(log_level=level)) as base:
                d = Daemon(base, ["-foreground"])
                d.wait_for("is running.")
                d.stop()
                has_debug = any(l.split(" ")[2] == "DEBUG" for l in d.lines if LINE.match(l))
                self.assertEqual(has_debug, debug_shown, level)

    def test_debug_flag_forces_debug_level(self):
        with BaseDir(settings=test_settings(log_level="error")) as base:
            d = Daemon(base, ["-foreground", "--debug"])
            d.wait_for("is running.")
            d.stop()
            self.assertTrue(any(" DEBUG " in l for l in d.lines))

    def test_file_target_writes_log_file_and_replaces_a_symlink(self):
        with BaseDir(settings=test_settings(log_target="file")) as base:
            os.makedirs(base.join("log"), mode=0o700)
            victim = base.write("victim.txt", "keep me\n")
            os.symlink(victim, base.join("log", "korvidd.log"))
            d = Daemon(base)
            code = None
            try:
                import time
                deadline = time.time() + 20
                log = base.join("log", "korvidd.log")
                while time.time() < deadline:
                    if (not os.path.islink(log) and os.path.exists(log)
                            and "is running." in read(log)):
                        break
                    time.sleep(0.1)
            finally:
                code = d.stop()
            self.assertEqual(code, 0)
            self.assertFalse(os.path.islink(log))
            text = read(log)
            self.assertIn("INFO Korvid v2.8.0 is running.", text)
            self.assertEqual(shutdown_log(text.splitlines()), SHUTDOWN_LOG, text)
            self.assertEqual(read(victim), "keep me\n")

    def test_broken_settings_end_startup(self):
        with BaseDir() as base:
            base.write("settings.json", '{"smtpd_bind_address": "25"}')
            r = run([KORVIDD, "-foreground"], base=base)
            self.assertEqual(r.returncode, 255)
            self.assertEqual(r.stdout, "error(s) found in config file:\n"
                             "- empty or invalid smtp bind address, must be in `ip:port` format\n"
                             "failed in verifying global settings: please fix above error(s) first\n")
            base.write("settings.json", '{"log_level": ')
            r = run([KORVIDD, "-foreground"], base=base)
            self.assertEqual(r.returncode, 255)
            self.assertTrue(r.stdout.startswith("failed in getting global settings: "), r.stdout)


if __name__ == "__main__":
    unittest.main()
