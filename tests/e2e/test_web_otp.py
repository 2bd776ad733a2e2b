"""The second factor in headless Chromium: an administrator turns it on from the profile page
(the QR code read back with zbarimg), signs out, signs in with a code from oathtool; the same
code is refused a second time, and wrong codes are throttled."""

import json
import os
import subprocess
import unittest

from harness import BUILD_DIR, KORVIDCTL, archiving_daemon, free_port, require

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "Admin-password-for-otp-1"


class SecondFactor(unittest.TestCase):
    def test_enable_sign_in_replay_and_throttle(self):
        for program in ("/usr/bin/chromium", "/usr/bin/zbarimg", "/usr/bin/oathtool"):
            require(os.path.exists(program), program, "scripts/install-deps installs it")
        base, daemon = archiving_daemon(free_port())
        try:
            r = subprocess.run([KORVIDCTL, "account", "password", "admin"], input=PASSWORD + "\n",
                               env={**os.environ, "KORVID_BASE_DIR": base.path},
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(base.join("settings.json")) as f:
                url = "http://" + json.load(f)["web_bind_address"]
            artefacts = os.path.join(BUILD_DIR, "e2e-artefacts", "otp")
            r = subprocess.run(["node", os.path.join(HERE, "web", "otp_flow.mjs"), url, artefacts,
                                PASSWORD], capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-4000:])
            report = json.loads(r.stdout)
        finally:
            daemon.stop()
            base.cleanup()

        self.assertEqual(report["console"], [])
        self.assertEqual(report["first"], "/dashboard")
        self.assertTrue(report["uri"].startswith("otpauth://totp/Korvid:admin?secret="), report["uri"])
        self.assertIn("secret=" + report["shownSecret"], report["uri"])
        self.assertIn("is on", report["enabledText"])
        self.assertEqual(report["qrAgain"], {"_msg": "OTP_ALREADY_ENABLED", "_success": False})
        self.assertEqual(report["pending"], "/auth/otp")
        self.assertTrue(report["signedIn"]["url"].endswith("/dashboard"), report["signedIn"])
        self.assertTrue(report["replayed"]["url"].endswith("/auth/otp?msg=INVALID_OTP_CODE"))
        self.assertEqual(report["replayed"]["notice"], ["Invalid otp code."])
        wrong = report["wrong"]
        self.assertTrue(wrong[0].endswith("msg=INVALID_OTP_CODE"), wrong)
        self.assertTrue(wrong[-1].endswith("msg=TOO_MANY_ATTEMPTS"), wrong)


if __name__ == "__main__":
    unittest.main()
