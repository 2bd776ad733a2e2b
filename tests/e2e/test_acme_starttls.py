"""korvidd obtains its certificate from an ACME authority (pebble) over TLS-ALPN-01 and serves it
to STARTTLS clients on the SMTP port.

pebble validates the challenge on the loopback port that korvidd's challenge listener holds
(web_https_bind_address)."""

import os
import subprocess
import time
import unittest

from harness import BaseDir, Daemon, free_port
from pebble import Pebble, require_pebble

DOMAIN = "mail.korvid.test"


def s_client(port, cafile=None):
    cmd = ["openssl", "s_client", "-starttls", "smtp", "-connect", f"127.0.0.1:{port}",
           "-servername", DOMAIN, "-verify_hostname", DOMAIN]
    if cafile:
        cmd += ["-CAfile", cafile]
    r = subprocess.run(cmd, input="QUIT\n", capture_output=True, text=True, timeout=30)
    return r.stdout + r.stderr


def issuer_line(output):
    for line in output.splitlines():
        if line.startswith("issuer="):
            return line
    return ""


class AcmeStartTLS(unittest.TestCase):
    def setUp(self):
        require_pebble()
        self.daemon = None
        self.base = None
        self.tls_port = free_port()
        self.pebble = Pebble(self.tls_port)

    def tearDown(self):
        if self.daemon is not None:
            self.daemon.kill()
        self.pebble.stop()
        if self.base is not None:
            self.base.cleanup()

    def logs(self):
        out = [self.pebble.logs()]
        if self.daemon is not None:
            out.append("--- korvidd\n" + "\n".join(self.daemon.lines[-60:]))
        return "\n".join(out)

    def test_certificate_from_pebble_is_served_over_starttls(self):
        smtp_port = free_port()
        self.base = BaseDir(settings={
            "smtpd_bind_address": f"127.0.0.1:{smtp_port}",
            "web_bind_address": f"127.0.0.1:{free_port()}",
            "web_https_bind_address": f"127.0.0.1:{self.tls_port}",
            "cert_domain": DOMAIN,
        })
        self.daemon = Daemon(self.base, ["-foreground"], env=self.pebble.daemon_env())
        self.daemon.wait_for("is running.")

        # The issuance runs in the background after start-up; the first handshakes may still
        # see no certificate or a stand-in.
        cached = self.base.join("autocert", DOMAIN)
        deadline = time.monotonic() + 60
        out = ""
        while time.monotonic() < deadline:
            if os.path.exists(cached):
                out = s_client(smtp_port)
                if "Pebble" in issuer_line(out):
                    break
            time.sleep(0.5)
        self.assertTrue(os.path.exists(cached), "no certificate was cached\n" + self.logs())
        self.assertIn("Pebble", issuer_line(out), out + "\n" + self.logs())
        with open(cached) as f:
            self.assertIn("-----BEGIN CERTIFICATE-----", f.read())
        self.assertEqual(os.stat(cached).st_mode & 0o777, 0o600)

        # The served chain leads to pebble's root and names the configured domain.
        out = s_client(smtp_port, self.pebble.root_file())
        self.assertIn("Verify return code: 0 (ok)", out)
        self.assertRegex(out, r"(Protocol\s*:\s*|New, )TLSv1\.[23]")

        code = self.daemon.stop()
        self.assertEqual(code, 0, "\n".join(self.daemon.lines))
        self.daemon = None


if __name__ == "__main__":
    unittest.main()
