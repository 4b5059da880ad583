# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs unittest names as `python3 -m unittest -v` does, for ctest: exits
77, which ctest reports as a skip, when every test that ran was skipped,
after saying why; a run with some skipped says which. Each skipped test
is also listed, with its reason, in the build's tests/skipped folder, so
that a suite that passed with some of its tests skipped says so too."""
import os
import sys
import unittest


def main(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    folder = os.path.join(os.environ.get("MOVRA_BINARY_DIR", "."), "tests", "skipped")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "+".join(names)), "w") as f:
        for test, reason in result.skipped:
            print("skipped: %s: %s" % (test.id(), reason))
            f.write("%s: %s\n" % (test.id(), reason))
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
