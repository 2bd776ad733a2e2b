"""harness.py as the runner ctest starts: its exit status decides between Passed, Failed and
Skipped, and harness.require decides between a skip and a failure."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

CASES = {
    "passes": """
        class T(unittest.TestCase):
            def test_ok(self): pass
        """,
    "skips_one": """
        class T(unittest.TestCase):
            def test_ok(self): pass
            def test_needs_peer(self): require(False, "a peer", "install it")
        """,
    "skips_class": """
        class T(unittest.TestCase):
            @classmethod
            def setUpClass(cls): require(False, "a peer", "install it")
            def test_a(self): pass
        """,
    "fails_and_skips": """
        class T(unittest.TestCase):
            def test_bad(self): self.fail("broken")
            def test_needs_peer(self): require(False, "a peer", "install it")
        """,
    "skips_bare": """
        class T(unittest.TestCase):
            @unittest.skip("not yet")
            def test_later(self): pass
        """,
    "empty": "",
}


class Runner(unittest.TestCase):
    def run_module(self, name, ci):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, f"{name}.py"), "w") as f:
                f.write("import unittest\nfrom harness import require\n"
                        + textwrap.dedent(CASES[name]))
            env = {k: v for k, v in os.environ.items() if k != "CI"}
            env["PYTHONPATH"] = tmp
            if ci is not None:
                env["CI"] = ci
            r = subprocess.run([sys.executable, "harness.py", name], cwd=HERE, env=env,
                               capture_output=True, text=True, timeout=60)
            return r.returncode, r.stdout + r.stderr

    def test_exit_status(self):
        # (module, CI, exit status): 77 is SKIP_RETURN_CODE; a failure outranks a skip, and
        # under CI any skip fails.
        for name, ci, status in (("passes", None, 0), ("passes", "true", 0),
                                 ("skips_one", None, 77), ("skips_one", "false", 77),
                                 ("skips_class", None, 77),
                                 ("skips_bare", None, 77),
                                 ("skips_one", "true", 1), ("skips_class", "true", 1),
                                 ("skips_bare", "true", 1),
                                 ("fails_and_skips", None, 1), ("empty", None, 1)):
            with self.subTest(name=name, ci=ci):
                code, out = self.run_module(name, ci)
                self.assertEqual(code, status, out)

    def test_messages_name_what_is_missing_and_how_to_get_it(self):
        code, out = self.run_module("skips_one", None)
        self.assertIn("a peer is missing; install it", out)
        code, out = self.run_module("skips_one", "true")
        self.assertIn("AssertionError: a peer is missing; install it [CI is set", out)


if __name__ == "__main__":
    unittest.main()
