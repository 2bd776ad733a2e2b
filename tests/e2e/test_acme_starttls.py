"""korvidd obtains its certificate from an ACME authority (pebble) over TLS-ALPN-01 and serves it
to STARTTLS clients on the SMTP port.

pebble-challtestsrv answers every DNS name with 127.0.0.1, so pebble validates the challenge on
the loopback port that korvidd's challenge listener holds (web_https_bind_address)."""

import json
import os
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request

from harness import BaseDir, Daemon, free_port, require, require_root

DOMAIN = "mail.korvid.test"
PEBBLE = "/usr/bin/pebble"
CHALLTESTSRV = "/usr/bin/pebble-challtestsrv"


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
        require(os.path.exists(PEBBLE) and os.path.exists(CHALLTESTSRV),
                f"{PEBBLE} and {CHALLTESTSRV}",
                "scripts/install-deps installs them (package pebble, scripts/deps/cert.apt)")
        require_root("the ACME exchange with pebble")
        self.procs = []
        self.daemon = None
        self.base = None
        self.tmp = tempfile.mkdtemp(prefix="korvid-pebble-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def tearDown(self):
        if self.daemon is not None:
            self.daemon.kill()
        for p, log in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            log.close()
        if self.base is not None:
            self.base.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def spawn(self, args, log_name, env=None):
        e = dict(os.environ)
        if env:
            e.update(env)
        log = open(self.path(log_name), "w")
        p = subprocess.Popen(args, env=e, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append((p, log))
        return p

    def logs(self):
        out = []
        for name in ("pebble.log", "challtestsrv.log"):
            if os.path.exists(self.path(name)):
                with open(self.path(name)) as f:
                    out.append(f"--- {name}\n" + f.read()[-4000:])
        if self.daemon is not None:
            out.append("--- korvidd\n" + "\n".join(self.daemon.lines[-60:]))
        return "\n".join(out)

    def start_pebble(self, tls_port):
        """Starts pebble and its DNS; returns (directory URL, management URL, https context)."""
        cert, key = self.path("pebble-cert.pem"), self.path("pebble-key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        dns_port, acme_port, mgmt_port = free_port(), free_port(), free_port()
        with open(self.path("pebble.json"), "w") as f:
            json.dump({"pebble": {
                "listenAddress": f"127.0.0.1:{acme_port}",
                "managementListenAddress": f"127.0.0.1:{mgmt_port}",
                "certificate": cert, "privateKey": key,
                "httpPort": free_port(), "tlsPort": tls_port,
                "ocspResponderURL": "", "externalAccountBindingRequired": False}}, f)
        self.spawn([CHALLTESTSRV, "-dns01", f"127.0.0.1:{dns_port}", "-http01", "",
                    "-https01", "", "-tlsalpn01", "", "-management",
                    f"127.0.0.1:{free_port()}", "-defaultIPv6", ""], "challtestsrv.log")
        self.spawn([PEBBLE, "-config", self.path("pebble.json"), "-dnsserver",
                    f"127.0.0.1:{dns_port}"], "pebble.log", {"PEBBLE_VA_NOSLEEP": "1"})
        ctx = ssl.create_default_context(cafile=cert)
        directory = f"https://127.0.0.1:{acme_port}/dir"
        deadline = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(directory, context=ctx, timeout=5) as resp:
                    if resp.status == 200:
                        break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.fail("pebble did not come up\n" + self.logs())
            time.sleep(0.2)
        return directory, f"https://127.0.0.1:{mgmt_port}", ctx

    def test_certificate_from_pebble_is_served_over_starttls(self):
        tls_port, smtp_port = free_port(), free_port()
        directory, mgmt, ctx = self.start_pebble(tls_port)

        self.base = BaseDir(settings={
            "smtpd_bind_address": f"127.0.0.1:{smtp_port}",
            "web_bind_address": f"127.0.0.1:{free_port()}",
            "web_https_bind_address": f"127.0.0.1:{tls_port}",
            "cert_domain": DOMAIN,
        })
        self.daemon = Daemon(self.base, ["-foreground"], env={
            "KORVID_ACME_DIRECTORY": directory,
            "KORVID_ACME_ROOT_CA": self.path("pebble-cert.pem"),
        })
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
        with urllib.request.urlopen(mgmt + "/roots/0", context=ctx, timeout=10) as resp:
            root = resp.read().decode()
        self.assertIn("-----BEGIN CERTIFICATE-----", root)
        with open(self.path("pebble-root.pem"), "w") as f:
            f.write(root)
        out = s_client(smtp_port, self.path("pebble-root.pem"))
        self.assertIn("Verify return code: 0 (ok)", out)
        self.assertRegex(out, r"(Protocol\s*:\s*|New, )TLSv1\.[23]")

        code = self.daemon.stop()
        self.assertEqual(code, 0, "\n".join(self.daemon.lines))
        self.daemon = None


if __name__ == "__main__":
    unittest.main()
