"""A private Dovecot (IMAP and POP3) on loopback high ports, for the tests of end-user sign-in
and of the IMAP import: its own configuration, certificate and passwd-file under a temporary
directory, optionally master users (who log in as any user with "user*master"), stopped by the
PID in its base_dir."""

import grp
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

from harness import free_port, require

DOVECOT = "/usr/sbin/dovecot"
DOVEADM = "/usr/bin/doveadm"


def require_dovecot():
    require(os.path.exists(DOVECOT) and os.path.exists(DOVEADM), "dovecot",
            "scripts/install-deps installs dovecot-imapd and dovecot-pop3d")


class Dovecot:
    """Users are given as {address: password}, master users as {name: password}; every port
    answers on 127.0.0.1. cert_file is the server's certificate, which a client may trust. With
    sasl, the authentication service also answers Postfix's SASL requests on sasl_port (Postfix:
    smtpd_sasl_type = dovecot, smtpd_sasl_path = inet:127.0.0.1:<sasl_port>)."""

    MASTER_SEPARATOR = "*"

    def __init__(self, users, master_users=None, sasl=False):
        self.tmp = tempfile.mkdtemp(prefix="korvid-dovecot-")
        os.chmod(self.tmp, 0o755)
        self.imap_port, self.imaps_port = free_port(), free_port()
        self.pop3_port, self.pop3s_port = free_port(), free_port()
        self.sasl_port = free_port() if sasl else None
        cert, key = self._path("cert.pem"), self._path("key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        # Dovecot's processes may not run as root: as root, they and the mail run as nobody.
        if os.geteuid() == 0:
            entry = pwd.getpwnam("nobody")
        else:
            entry = pwd.getpwuid(os.geteuid())
        self.user, uid, gid = entry.pw_name, entry.pw_uid, entry.pw_gid
        self.gid = gid
        lines = []
        for address, password in users.items():
            hashed = subprocess.run([DOVEADM, "pw", "-s", "SHA512-CRYPT", "-p", password],
                                    check=True, capture_output=True, text=True).stdout.strip()
            home = self._path("home", address)
            os.makedirs(home, exist_ok=True)
            os.chmod(self._path("home"), 0o755)
            os.chown(home, uid, gid)
            lines.append(f"{address}:{hashed}:{uid}:{gid}::{home}")
        with open(self._path("passwd"), "w") as f:
            f.write("\n".join(lines) + "\n")
        masters = []
        for name, password in (master_users or {}).items():
            hashed = subprocess.run([DOVEADM, "pw", "-s", "SHA512-CRYPT", "-p", password],
                                    check=True, capture_output=True, text=True).stdout.strip()
            masters.append(f"{name}:{hashed}")
        with open(self._path("masters"), "w") as f:
            f.write("".join(m + "\n" for m in masters))
        self.cert_file = cert
        os.makedirs(self._path("run"), exist_ok=True)
        user, group = self.user, grp.getgrgid(self.gid).gr_name
        config = f"""
base_dir = {self._path("run")}
state_dir = {self._path("state")}
log_path = {self._path("dovecot.log")}
protocols = imap pop3
listen = 127.0.0.1
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
disable_plaintext_auth = no
auth_mechanisms = plain login
first_valid_uid = 1
default_internal_user = {user}
default_internal_group = {group}
default_login_user = {user}
auth_failure_delay = 0
mail_location = maildir:~/Maildir
auth_master_user_separator = {self.MASTER_SEPARATOR}
passdb {{
  driver = passwd-file
  args = {self._path("masters")}
  master = yes
}}
passdb {{
  driver = passwd-file
  args = {self._path("passwd")}
}}
userdb {{
  driver = passwd-file
  args = {self._path("passwd")}
}}
# Without its listener, the authentication process applies no penalty to an address after a
# failed login, which would otherwise delay every later login of the tests by up to 15 seconds.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
{self._sasl_service()}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.imap_port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {self.imaps_port}
    ssl = yes
  }}
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {self.pop3_port}
  }}
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {self.pop3s_port}
    ssl = yes
  }}
}}
"""
        with open(self._path("dovecot.conf"), "w") as f:
            f.write(config)
        # The master process forks into the background; its output goes to a file, since a pipe
        # it inherited would never reach its end.
        with open(self._path("dovecot.out"), "w") as out:
            r = subprocess.run([DOVECOT, "-c", self._path("dovecot.conf")], stdout=out,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            with open(self._path("dovecot.out")) as f:
                output = f.read()
            self.stop()
            raise AssertionError("dovecot did not start: " + output + self.log())
        self._wait(self.imaps_port)
        if self.sasl_port is not None:
            self._wait(self.sasl_port)

    def _sasl_service(self):
        if self.sasl_port is None:
            return ""
        return f"""service auth {{
  inet_listener sasl {{
    address = 127.0.0.1
    port = {self.sasl_port}
  }}
}}"""

    def _path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def _wait(self, port, timeout=15):
        import socket
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise AssertionError(f"dovecot does not answer on {port}: " + self.log())

    def log(self):
        try:
            with open(self._path("dovecot.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        pid_file = self._path("run", "master.pid")
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                pid = int(f.read().strip())
            try:
                os.kill(pid, signal.SIGTERM)
                for _ in range(50):
                    os.kill(pid, 0)
                    time.sleep(0.1)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)
