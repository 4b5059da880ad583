# SPDX-License-Identifier: GPL-2.0-or-later
"""The harness that runs each suite for ctest (tests/harness/unittests.py), on the
tiny suites of tests/harness/harness_cases.py: the status that ctest reads, the
skip list that scripts/check prints, and a failure that names its test for
every way a run can go wrong."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from movratest.cases import rows, RowsTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77   # ctest's SKIP_RETURN_CODE for the suites


class Harness(RowsTestCase):
    def harness(self, names, timeout=None, part=None, module=None):
        """Runs unittests.py on the given names in a build folder of its own,
        with the text of a module broken_cases there when given; returns
        the run, its skip list (None when there is none) and the folder."""
        folder = tempfile.TemporaryDirectory(prefix="movra-harness-")
        self.addCleanup(folder.cleanup)
        env = dict(os.environ, MOVRA_BINARY_DIR=folder.name, HARNESS_CASES_DIR=folder.name)
        if module is not None:
            with open(os.path.join(folder.name, "broken_cases.py"), "w") as f:
                f.write(module)
            env["PYTHONPATH"] = folder.name
        env.pop("MOVRA_SUITE_TIMEOUT", None)
        if timeout:
            env["MOVRA_SUITE_TIMEOUT"] = str(timeout)
        # An earlier run's list, which no run may leave in place.
        listing = os.path.join(folder.name, "tests", "skipped",
                               ("+".join(names) or "-") + (".part%dof%d" % part if part else ""))
        os.makedirs(os.path.dirname(listing))
        with open(listing, "w") as f:
            f.write("harness_cases.Passes.test_one: an earlier run's reason\n")
        args = ["--part", "%d/%d" % part] if part else []
        run = subprocess.run([sys.executable, os.path.join(HERE, "unittests.py")] + args + names, cwd=HERE,
                             env=env, capture_output=True, text=True, timeout=120)
        skipped = None
        if os.path.exists(listing):
            with open(listing) as f:
                skipped = f.read()
        return run, skipped, folder.name

    # (name, the suites, the status, the skip list, what the output says)
    @rows([
        ("passes", ["Passes"], 0, "", []),
        ("all skipped", ["AllSkipped"], SKIP,
         "harness_cases.AllSkipped.test_one: no device one\nharness_cases.AllSkipped.test_two: no device two\n",
         ["skipped: harness_cases.AllSkipped.test_one: no device one"]),
        ("skipped in setUpClass", ["SkippedClass"], SKIP,
         "setUpClass (harness_cases.SkippedClass): no device at all\n", []),
        ("a skip and a pass", ["SkipAndPass"], 0, "harness_cases.SkipAndPass.test_skips: no device\n",
         ["skipped: harness_cases.SkipAndPass.test_skips: no device"]),
        ("a skipped subtest and a passing one", ["SkippedSubtest"], 0,
         "harness_cases.SkippedSubtest.test_rows [elsewhere]: not here\n", []),
        ("a skipped class beside a passing one", ["AllSkipped", "Passes"], 0,
         "harness_cases.AllSkipped.test_one: no device one\nharness_cases.AllSkipped.test_two: no device two\n",
         []),
        ("fails", ["Fails"], 1, "", ["FAIL: test_fails (harness_cases.Fails"]),
        ("fails beside a skip", ["FailsAndSkips"], 1, "harness_cases.FailsAndSkips.test_skips: no device\n",
         ["FAIL: test_fails (harness_cases.FailsAndSkips"]),
        ("fails beside a skipped class", ["AllSkipped", "Fails"], 1,
         "harness_cases.AllSkipped.test_one: no device one\nharness_cases.AllSkipped.test_two: no device two\n",
         ["FAIL: test_fails"]),
        ("an unknown name", ["Missing"], 1, "", ["has no attribute 'Missing'"]),
        ("a fixture that cannot start", ["FixtureCannotStart"], 1, "",
         ["No such file or directory: 'movra-harness-no-such-server'"]),
        ("a class without tests", ["NoTests"], 1, "", ["harness_cases.NoTests holds no tests"]),
        ("a crash", ["Passes", "Crashes"], 1, "",
         ["died of SIGSEGV during harness_cases.Crashes.test_crash", 'in test_crash']),
        ("an interpreter that leaves early with status 0", ["LeavesEarly", "Passes"], 1, "",
         ["ended with status 0 during harness_cases.LeavesEarly.test_leaves"]),
    ])
    def test_outcomes(self, names, status, listing, said):
        run, skipped, _ = self.harness(["harness_cases." + n for n in names])
        self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        self.assertEqual(skipped, listing, "the skip list")
        for text in said:
            self.assertIn(text, run.stdout + run.stderr)

    # (name, the part, the suites, the status, the tests that ran, the skip list)
    @rows([
        ("the first of two", (1, 2), ["Passes"], 0, ["test_one"], ""),
        ("the second of two", (2, 2), ["Passes"], 0, ["test_two"], ""),
        ("every other across classes", (2, 2), ["SkipAndPass", "Passes"], 0,
         ["test_two", "test_skips"], "harness_cases.SkipAndPass.test_skips: no device\n"),
        ("a part of skips alone", (1, 2), ["AllSkipped"], SKIP, ["test_one"],
         "harness_cases.AllSkipped.test_one: no device one\n"),
        ("a part past the tests", (3, 3), ["Passes"], 1, [], ""),
    ])
    def test_parts(self, part, names, status, ran, listing):
        """A part holds every Nth test by name, its skip list its own; a
        part that holds no test fails."""
        run, skipped, _ = self.harness(["harness_cases." + n for n in names], part=part)
        self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        self.assertEqual(re.findall(r"^(test_\w+) \(", run.stderr, re.M), ran, run.stderr)
        self.assertEqual(skipped, listing, "the skip list")

    def test_a_module_that_fails_to_import(self):
        """Its tests fail with the import's error, never a skip."""
        run, skipped, _ = self.harness(["broken_cases.Suite"], module="import movra_harness_no_such_module\n")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("No module named 'movra_harness_no_such_module'", run.stdout + run.stderr)
        self.assertEqual(skipped, "", "the skip list")

    def test_no_tests_at_all(self):
        run, skipped, _ = self.harness([])
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("the command line holds no tests", run.stderr)

    def test_a_hang_is_ended_with_its_name(self):
        """Ended at its limit as a failure, with where it hung; what it left
        running is ended too."""
        run, skipped, folder = self.harness(["harness_cases.Hangs"], timeout=3)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("still running after 3 s and was ended during harness_cases.Hangs.test_hangs",
                      run.stderr)
        self.assertRegex(run.stderr, r'line \d+ in test_hangs', "the hung test's traceback")
        self.assertIn("ended what the tests left running: sleep", run.stderr)
        with open(os.path.join(folder, "sleeper")) as f:
            sleeper = int(f.read())
        with self.assertRaises(ProcessLookupError, msg="the hung test's process is ended"):
            os.kill(sleeper, 0)


if __name__ == "__main__":
    unittest.main()
