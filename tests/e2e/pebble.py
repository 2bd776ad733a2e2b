"""pebble, a test ACME authority, with pebble-challtestsrv as its DNS server, for the tests of
korvidd's automatic certificates.

pebble-challtestsrv answers every DNS name with 127.0.0.1, so pebble validates a TLS-ALPN-01
challenge by connecting to 127.0.0.1 on the `tls_port` it was started with. pebble refuses 5% of
nonces on purpose (badNonce); korvidd's certificate manager retries them."""

import json
import os
import shutil
import ssl
import subprocess
import tempfile
import time
import urllib.request

from harness import free_port, require, require_root

PEBBLE = "/usr/bin/pebble"
CHALLTESTSRV = "/usr/bin/pebble-challtestsrv"


def require_pebble():
    """Stops the calling test where pebble cannot run (fails under CI, see harness.require)."""
    require(os.path.exists(PEBBLE) and os.path.exists(CHALLTESTSRV),
            f"{PEBBLE} and {CHALLTESTSRV}",
            "scripts/install-deps installs them (package pebble, scripts/deps/cert.apt)")
    require_root("the ACME exchange with pebble")


class Pebble:
    """A running pebble and its DNS server, with throw-away configuration in a temporary
    directory; stop() ends both by PID and removes the directory. One instance may serve every
    case of a suite: each order is independent, and only the challenge port is fixed."""

    def __init__(self, tls_port):
        self.tls_port = tls_port
        self.tmp = tempfile.mkdtemp(prefix="korvid-pebble-")
        self.procs = []
        self._root = None
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def path(self, name):
        return os.path.join(self.tmp, name)

    def _spawn(self, args, log_name, env=None):
        e = dict(os.environ)
        if env:
            e.update(env)
        log = open(self.path(log_name), "w")
        p = subprocess.Popen(args, env=e, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append((p, log))

    def _start(self):
        # pebble's own HTTPS certificate; korvidd trusts it through KORVID_ACME_ROOT_CA.
        cert, key = self.path("pebble-cert.pem"), self.path("pebble-key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise AssertionError("openssl could not make pebble's certificate:\n" + r.stderr)
        self.https_cert = cert
        dns_port, acme_port, mgmt_port = free_port(), free_port(), free_port()
        with open(self.path("pebble.json"), "w") as f:
            json.dump({"pebble": {
                "listenAddress": f"127.0.0.1:{acme_port}",
                "managementListenAddress": f"127.0.0.1:{mgmt_port}",
                "certificate": cert, "privateKey": key,
                "httpPort": free_port(), "tlsPort": self.tls_port,
                "ocspResponderURL": "", "externalAccountBindingRequired": False}}, f)
        self._spawn([CHALLTESTSRV, "-dns01", f"127.0.0.1:{dns_port}", "-http01", "",
                     "-https01", "", "-tlsalpn01", "", "-management",
                     f"127.0.0.1:{free_port()}", "-defaultIPv6", ""], "challtestsrv.log")
        self._spawn([PEBBLE, "-config", self.path("pebble.json"), "-dnsserver",
                     f"127.0.0.1:{dns_port}"], "pebble.log", {"PEBBLE_VA_NOSLEEP": "1"})
        self.context = ssl.create_default_context(cafile=cert)
        self.directory = f"https://127.0.0.1:{acme_port}/dir"
        self.management = f"https://127.0.0.1:{mgmt_port}"
        deadline = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(self.directory, context=self.context,
                                            timeout=5) as resp:
                    if resp.status == 200:
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("pebble did not come up\n" + self.logs())
            time.sleep(0.2)

    def daemon_env(self):
        """The environment that points korvidd's certificate manager at this pebble."""
        return {"KORVID_ACME_DIRECTORY": self.directory, "KORVID_ACME_ROOT_CA": self.https_cert}

    def root_file(self):
        """A PEM file with the root that pebble's issued chains lead to (made at its start)."""
        if self._root is None:
            with urllib.request.urlopen(self.management + "/roots/0", context=self.context,
                                        timeout=10) as resp:
                root = resp.read().decode()
            if "-----BEGIN CERTIFICATE-----" not in root:
                raise AssertionError("pebble returned no root certificate:\n" + root)
            self._root = self.path("pebble-root.pem")
            with open(self._root, "w") as f:
                f.write(root)
        return self._root

    def logs(self):
        """The ends of pebble's and its DNS server's logs, for failure messages."""
        out = []
        for name in ("pebble.log", "challtestsrv.log"):
            if os.path.exists(self.path(name)):
                with open(self.path(name)) as f:
                    out.append(f"--- {name}\n" + f.read()[-4000:])
        return "\n".join(out)

    def stop(self):
        for p, log in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            log.close()
        self.procs = []
        shutil.rmtree(self.tmp, ignore_errors=True)
