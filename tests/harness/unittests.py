# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs unittest names as `python3 -m unittest -v` does, for ctest, and
judges the run from outside it.

The tests run in a child interpreter that reports each test's start and,
at the end, what every test came to. The status is 0 when the tests
passed, some perhaps skipped; 77, which ctest reports as a skip, when
every test was skipped, after saying why; 1 for anything else: a failure,
no tests at all, or a child that never got to its report because it
crashed, left early or hung (it is ended after MOVRA_SUITE_TIMEOUT
seconds, 600 unless set, with every thread's traceback), each said with
the name of the test that was running. A skip is never a pass and a
failure never a skip.

Each skipped test is listed with its reason, one "ID: REASON" line each,
in the file named after the unittest names in the build's tests/skipped
folder, so that a suite that passed with some of its tests skipped says
so too. Whatever the tests leave running is ended with the run.

With "--part K/N" before the names, the run holds every Nth of their
tests, by name, from the Kth: one long class runs as N suites, each with
its own limit, side by side under ctest -j; a test added to the class
falls into one of them."""
import ctypes
import faulthandler
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


class Result(unittest.TextTestResult):
    """Writes "start ID" as each test starts; keeps which tests came to
    anything but a skip, a test with a skipped subtest and a passing one
    among them."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.done = set()

    def startTest(self, test):
        REPORT.write("start %s\n" % test.id())
        super().startTest(test)

    def addSuccess(self, test):
        super().addSuccess(test)
        self.done.add(test.id())

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        self.done.add(test.id())

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self.done.add(test.id())


REPORT = None


def tests_of(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from tests_of(test)
        else:
            yield test


def child(fd, part, names):
    """Runs the tests; the last line of the report says what they came to."""
    global REPORT
    REPORT = os.fdopen(fd, "w", buffering=1)
    # The names are found from the working folder, as python3 -m unittest
    # finds them.
    sys.path.insert(0, os.getcwd())
    faulthandler.enable()
    faulthandler.dump_traceback_later(suite_timeout(), exit=True)
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    if part:
        k, n = part
        suite = unittest.TestSuite(sorted(tests_of(suite), key=lambda test: test.id())[k - 1::n])
    result = unittest.TextTestRunner(verbosity=2, resultclass=Result).run(suite)
    REPORT.write("end %s\n" % json.dumps({
        "passed": result.wasSuccessful(), "done": sorted(result.done),
        "skipped": [[test.id(), reason] for test, reason in result.skipped]}))
    return 0


def suite_timeout():
    return float(os.environ.get("MOVRA_SUITE_TIMEOUT", "600"))


def prctl(option, value):
    ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0)


def children():
    """This process's children, with their names and whether they still
    run: what the run left behind comes to this process, its subreaper."""
    mine = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except (OSError, ValueError):
            continue
        # The command's name is in parentheses and may hold anything.
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if int(rest[1]) == os.getpid():
            mine.append((int(entry), name, rest[0] != "Z"))
    return mine


def end_leftovers():
    """Ends what the tests left running, and what that started in turn,
    with SIGTERM and then, after 5 s, SIGKILL; says what it ended."""
    ended = []
    while True:
        found = children()
        if not found:
            break
        for pid, name, running in found:
            if running:
                ended.append(name)
                os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        for pid, _, _ in found:
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.05)
    if ended:
        print("unittests.py: ended what the tests left running: %s" % " ".join(sorted(ended)),
              file=sys.stderr)


def judge(names, lines, status, elapsed):
    """The status and the skipped tests from the child's report."""
    started = [line[6:] for line in lines if line.startswith("start ")]
    ends = [json.loads(line[4:]) for line in lines if line.startswith("end ")]
    if not ends:
        during = "during %s" % started[-1] if started else "before any test started"
        if status < 0:
            how = "died of %s" % signal.Signals(-status).name
        elif elapsed >= suite_timeout():
            how = "was still running after %d s and was ended" % suite_timeout()
        else:
            how = "ended with status %d" % status
        print("unittests.py: the run of %s %s %s, before its tests had finished"
              % (" ".join(names) or "no tests", how, during), file=sys.stderr)
        return 1, []
    end = ends[-1]
    if not end["passed"]:
        return 1, end["skipped"]
    if not end["done"] and not end["skipped"]:
        print("unittests.py: %s holds no tests" % (" ".join(names) or "the command line"), file=sys.stderr)
        return 1, []
    return (0 if end["done"] else 77), end["skipped"]


def parse_part(args):
    """The part asked for, as (K, N), or None; and the names."""
    if args[:1] != ["--part"]:
        return None, args
    k, n = (int(x) for x in args[1].split("/"))
    if not 1 <= k <= n:
        raise SystemExit("unittests.py: no part %d of %d" % (k, n))
    return (k, n), args[2:]


def main(args):
    part, names = parse_part(args)
    folder = os.path.join(os.environ.get("MOVRA_BINARY_DIR", "."), "tests", "skipped")
    listing = os.path.join(folder, ("+".join(names) or "-") + (".part%dof%d" % part if part else ""))
    os.makedirs(folder, exist_ok=True)
    if os.path.exists(listing):
        os.remove(listing)   # an earlier run's
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    with tempfile.TemporaryFile("w+") as report:
        started = time.monotonic()
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--report-fd",
                                 str(report.fileno())] + args, pass_fds=(report.fileno(),),
                                preexec_fn=lambda: prctl(PR_SET_PDEATHSIG, signal.SIGKILL))
        try:
            # The child ends itself at the limit; this is in case it cannot.
            status = proc.wait(suite_timeout() + 15)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
        elapsed = time.monotonic() - started
        end_leftovers()
        report.seek(0)
        lines = report.read().splitlines()
    status, skipped = judge(names + (["(part %d of %d)" % part] if part else []), lines, status, elapsed)
    with open(listing, "w") as f:
        for test, reason in skipped:
            print("skipped: %s: %s" % (test, reason))
            f.write("%s: %s\n" % (test, reason))
    return status


if __name__ == "__main__":
    if sys.argv[1:2] == ["--report-fd"]:
        sys.exit(child(int(sys.argv[2]), *parse_part(sys.argv[3:])))
    sys.exit(main(sys.argv[1:]))
