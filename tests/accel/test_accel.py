# SPDX-License-Identifier: GPL-2.0-or-later
"""The accelerometer reader: the file's grammar, the filter, the failures.

Each case is a fresh process (the filter lasts for the process) making a
series of reads on the same three variables; the probe prints
"=> STATUS X Y Z" after each read, behind the reader's own messages.
"""
import os

from movratest.cases import rows
from movratest.rig import MISSING, RigTestCase

PROBE = os.environ.get("MOVRA_ACCEL_PROBE", "")
OPEN_FAILED = "voraccel, cannot open for reading"
READ_FAILED = "voraccel, cannot read information"


class ReaderCase(RigTestCase):
    def reads(self, records, init=(7, 8, 9)):
        """Runs len(records) reads; returns the probe's lines."""
        rig = self.rig(records)
        run = rig.run([PROBE, str(len(records))] + [str(v) for v in init])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(len(run.opens), len(records), "one open per read")
        return run.stdout.decode().splitlines()



def ok(x, y, z):
    return "=> 0 %d %d %d" % (x, y, z)


class Grammar(ReaderCase):
    """Three "%i" integers: the first successful read comes back raw."""

    @rows([
            ("hex, octal and a sign", ["0x10 010 -5"], [ok(16, 8, -5)]),
            ("signs begin the next integer", ["5-3-1"], [ok(5, -3, -1)]),
            ("octal ends before 9", ["09 1 2"], [ok(0, 9, 1)]),
            ("octal ends before 8", ["0181 2"], [ok(1, 81, 2)]),
            ("upper-case hex and plus", ["0X1f +7 -0x0A"], [ok(31, 7, -10)]),
            ("every kind of white space", [" \t\n\r\v\f12\v\f\t34\r\n 56"], [ok(12, 34, 56)]),
            ("text after the third integer", ["1 2 3 garbage 4 5"], [ok(1, 2, 3)]),
            ("no line end", ["4 5 6"], [ok(4, 5, 6)]),
            ("zeros", ["+0 -0 00"], [ok(0, 0, 0)]),
            ("the 32-bit limits", ["2147483647 -2147483648 0x7fffffff"],
             [ok(2147483647, -2147483648, 2147483647)]),
            ("a typical sysfs line", ["-36 18 -1044\n"], [ok(-36, 18, -1044)]),
            # The same on every target: through 64 bits, then the low 32.
            ("beyond 32 bits", ["4294967297 -4294967297 99999999999"], [ok(1, -1, 1215752191)]),
            ("beyond 64 bits, saturated", ["99999999999999999999 -99999999999999999999 0x100000000"],
             [ok(-1, 0, 0)]),
            # INT64_MAX's low 32 bits are all ones, INT64_MIN's all zeros.
            ("the 64-bit limits themselves", ["9223372036854775807 -9223372036854775808 -9223372036854775807"],
             [ok(-1, 0, 1)]),
            ("from 2^63 to 2^64 - 1, saturated",
             ["9223372036854775808 0xfffffffe00000001 01000000000000000000001"], [ok(-1, -1, -1)]),
            ("from -2^63 - 1 to -(2^64 - 1), saturated",
             ["-9223372036854775809 -18446744073709551615 -0x8000000000000001"], [ok(0, 0, 0)]),
    ])
    def test_integers(self, records, expected):
        self.assertEqual(self.reads(records), expected)

    @rows([
            ("two integers", ["12 34"], [READ_FAILED + "=> -2 12 34 9"]),
            ("one integer", ["-3 x"], [READ_FAILED + "=> -2 -3 8 9"]),
            ("stops at a letter", ["1 x 3"], [READ_FAILED + "=> -2 1 8 9"]),
            ("stops after a wide one", ["0x1ffffffff x"], [READ_FAILED + "=> -2 -1 8 9"]),
            ("empty file", [""], [READ_FAILED + "=> -2 7 8 9"]),
            ("only white space", [" \n\t"], [READ_FAILED + "=> -2 7 8 9"]),
            ("not a number", ["abc"], [READ_FAILED + "=> -2 7 8 9"]),
            # No binary prefix: 0 ends before the b, which begins no integer.
            ("lower-case 0b is not a prefix", ["0b101 1 2"], [READ_FAILED + "=> -2 0 8 9"]),
            ("upper-case 0B is not a prefix", [" 0B3"], [READ_FAILED + "=> -2 0 8 9"]),
            ("0b after an integer", ["1 0b1 2"], [READ_FAILED + "=> -2 1 0 9"]),
            ("a sign and 0b", ["-0b1 2 3"], [READ_FAILED + "=> -2 0 8 9"]),
    ])
    def test_short_input(self, records, expected):
        """Partial parses store what they converted; the rest stay."""
        self.assertEqual(self.reads(records), expected)


class Filter(ReaderCase):
    """o + (r - o) * 0.1, two rounded double operations, truncated."""

    def test_steady_approach(self):
        from_zero = [10, 19, 27, 34, 40, 46, 51, 55, 59, 63, 66, 69, 72, 74, 76,
                     78, 80, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 91, 91, 91]
        from_200 = [190, 181, 172, 164, 157, 151, 145, 140, 136, 132, 128, 125,
                    122, 119, 117, 115, 113, 111, 109, 108, 107, 106, 105, 104,
                    103, 102, 101, 100, 100, 100]
        lines = self.reads(["0 200 0"] + ["100 100 -100"] * 30)
        self.assertEqual(lines[0], ok(0, 200, 0))
        self.assertEqual(lines[1:], [ok(a, b, -a) for a, b in zip(from_zero, from_200)])
        self.assertEqual(from_200.index(100) + 1, 28)

    @rows([
            ("truncation toward zero", ["0 0 0", "105 -105 9"], [ok(0, 0, 0), ok(10, -10, 0)]),
            ("-0.5 truncates to 0, 11, and the multiply-add case",
             ["100 10 3", "-905 25 -17"], [ok(100, 10, 3), ok(0, 11, 1)]),
            ("a steady 9 never moves 0", ["0 0 0"] + ["9 9 9"] * 5, [ok(0, 0, 0)] + [ok(0, 0, 0)] * 5),
            ("the difference wraps and the sum saturates",
             ["2147483647 -2147483648 0", "-2 1 0"],
             [ok(2147483647, -2147483648, 0), ok(2147483647, -2147483648, 0)]),
            ("a sum of exactly 2^31 saturates",
             ["2147483647 0 0", "-2147483639 0 0"], [ok(2147483647, 0, 0), ok(2147483647, 0, 0)]),
            ("a small wrapped difference",
             ["2147483647 -2147483648 -2147483648", "-2147483648 2147483647 -2147483638"],
             [ok(2147483647, -2147483648, -2147483648), ok(2147483647, -2147483648, -2147483647)]),
    ])
    def test_single_steps(self, records, expected):
        self.assertEqual(self.reads(records), expected)


class Failures(ReaderCase):
    """Failed reads leave the filter alone."""

    @rows([
            ("missing file", [MISSING], [OPEN_FAILED + "=> -1 7 8 9"]),
            ("failures before the first success do not seed",
             [MISSING, "", "12 34", "500 600 700", "600 600 600"],
             [OPEN_FAILED + "=> -1 7 8 9", READ_FAILED + "=> -2 7 8 9",
              READ_FAILED + "=> -2 12 34 9", ok(500, 600, 700), ok(510, 600, 690)]),
            ("failures after the seed leave the filter alone",
             ["0 0 0", MISSING, "", "12 34", "100 100 100"],
             [ok(0, 0, 0), OPEN_FAILED + "=> -1 0 0 0", READ_FAILED + "=> -2 0 0 0",
              READ_FAILED + "=> -2 12 34 0", ok(10, 10, 10)]),
            ("the file comes back", ["50 50 50", MISSING, "150 50 -50"],
             [ok(50, 50, 50), OPEN_FAILED + "=> -1 50 50 50", ok(60, 50, 40)]),
    ])
    def test_messages_and_state(self, records, expected):
        self.assertEqual(self.reads(records), expected)
