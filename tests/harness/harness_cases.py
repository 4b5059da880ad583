# SPDX-License-Identifier: GPL-2.0-or-later
"""Tiny suites for the test harness's own test (tests/harness/test_harness.py):
each comes to one of the outcomes that tests/harness/unittests.py tells apart.
They run only through that test; HARNESS_CASES_DIR is its folder."""
import ctypes
import os
import subprocess
import threading
import unittest


class Passes(unittest.TestCase):
    def test_one(self):
        pass

    def test_two(self):
        pass


class AllSkipped(unittest.TestCase):
    def test_one(self):
        self.skipTest("no device one")

    def test_two(self):
        self.skipTest("no device two")


class SkippedClass(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("no device at all")

    def test_one(self):
        pass


class SkipAndPass(unittest.TestCase):
    def test_passes(self):
        pass

    def test_skips(self):
        self.skipTest("no device")


class SkippedSubtest(unittest.TestCase):
    def test_rows(self):
        for row in ("here", "elsewhere"):
            with self.subTest(row):
                if row == "elsewhere":
                    self.skipTest("not here")


class Fails(unittest.TestCase):
    def test_passes(self):
        pass

    def test_fails(self):
        self.assertEqual(1, 2)


class FailsAndSkips(unittest.TestCase):
    def test_skips(self):
        self.skipTest("no device")

    def test_fails(self):
        self.fail("broken")


class FixtureCannotStart(unittest.TestCase):
    """A fixture whose program is not there, as a desktop on a machine
    without Xvfb."""

    def setUp(self):
        subprocess.Popen(["movra-harness-no-such-server"])

    def test_one(self):
        pass


class NoTests(unittest.TestCase):
    pass


class Crashes(unittest.TestCase):
    def test_crash(self):
        ctypes.string_at(0)


class LeavesEarly(unittest.TestCase):
    def test_leaves(self):
        os._exit(0)


class Hangs(unittest.TestCase):
    def test_hangs(self):
        # A process of its own left running, as a hung test leaves one.
        sleeper = subprocess.Popen(["sleep", "3600"], start_new_session=True)
        with open(os.path.join(os.environ["HARNESS_CASES_DIR"], "sleeper"), "w") as f:
            f.write(str(sleeper.pid))
        threading.Event().wait()
