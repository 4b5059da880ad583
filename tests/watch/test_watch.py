# SPDX-License-Identifier: GPL-2.0-or-later
"""The movement watch: sampling, the threshold, the trace, the alert, the
label. Each case is a fresh process running the watch once through the
probe, which then prints "C=..", "STR[..]" and the time it returned.
"""
import os
import re
import subprocess
import time
import unittest

from movratest.build import ALERT_ARGS, ALERT_LAUNCHER
from movratest.cases import rows
from movratest.locales import make_locale
from movratest.rig import MISSING, RigTestCase

PROBE = os.environ.get("MOVRA_WATCH_PROBE", "")
OPEN_FAILED = "voraccel, cannot open for reading"
READ_FAILED = "voraccel, cannot read information"
TIME_TEXT = re.compile(r"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       r"[ 123]\d \d\d:\d\d:\d\d \d{4}\n$")


def trace(x, y, z):
    return "x %d  y %d  z %d \n" % (x, y, z)


class WatchCase(RigTestCase):
    def watch(self, records, extra_env=None, gst_delay=0.5, preload=()):
        rig = self.rig(records, gst_delay=gst_delay, preload=preload)
        run = rig.run([PROBE], extra_env)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        out = run.stdout.decode()
        m = re.search(r"C=(-?\d+)\nSTR\[(.*)\]\nT=([\d.]+)\n\Z", out, re.S)
        self.assertIsNotNone(m, out)
        run.trace = out[:m.start()]
        run.C = int(m.group(1))
        run.label = m.group(2)
        run.returned = float(m.group(3))
        return run

    def assert_moved(self, run, samples):
        """Movement at loop sample `samples`: that many reads after the
        baseline, one alert waited for, no pause after it."""
        self.assertEqual(len(run.opens), samples + 1)
        self.assertEqual(run.C, 15 - (samples - 1))
        self.assertRegex(run.label, TIME_TEXT)
        self.assertEqual(len(run.alerts), 1, "the alert runs exactly once")
        alert = run.alerts[0]
        self.assertEqual(alert["args"], ALERT_ARGS)
        self.assertGreaterEqual(alert["start"], run.opens[-1])
        self.assertGreaterEqual(run.returned, alert["end"], "the watch waits for the alert")
        self.assertLess(run.returned - alert["end"], 0.5, "no pause after a movement")

    def assert_pauses(self, run):
        gaps = [b - a for a, b in zip(run.opens, run.opens[1:])]
        self.assertLess(gaps[0], 0.5, "no pause between the baseline and the first sample")
        for gap in gaps[1:]:
            self.assertGreaterEqual(gap, 1.0)
            self.assertLess(gap, 2.0)

    def assert_no_movement(self, run):
        self.assertEqual(len(run.opens), 16, "the baseline and 15 samples")
        self.assert_pauses(run)
        self.assertGreaterEqual(run.returned - run.opens[-1], 1.0, "a pause after the last sample")
        self.assertEqual(run.C, 0)
        self.assertEqual(run.label, "small ch...")
        self.assertEqual(run.alerts, [])


class Movement(WatchCase):
    # (name, records, trace lines, loop sample that moved)
    @rows([
        ("z beyond the threshold on the first sample", ["0 0 0", "0 0 3000"], [trace(0, 0, 300)], 1),
        ("201 is movement", ["0 0 0", "2010 0 0"], [trace(201, 0, 0)], 1),
        ("200 is not", ["0 0 0", "0 2000 0", "0 2000 9000"],
         [trace(0, 200, 0), trace(0, 380, 900)], 2),
        ("200 on z is not either", ["0 0 0", "0 0 2000", "0 0 4010"],
         [trace(0, 0, 200), trace(0, 0, 581)], 2),
        ("downward counts too", ["0 0 0", "-2010 0 0"], [trace(-201, 0, 0)], 1),
        ("y alone, after x failed", ["0 0 0", "100 3000 0"], [trace(10, 300, 0)], 1),
        ("drift of 200 a sample never counts",
         ["0 0 0", "2000 0 0", "2200 0 0", "2400 0 0", "2600 0 9000"],
         [trace(200, 0, 0), trace(400, 0, 0), trace(600, 0, 0), trace(800, 0, 900)], 4),
        ("drift of 200 a sample on y never counts",
         ["0 0 0", "0 2000 0", "0 2200 0", "0 2400 0", "9000 2600 0"],
         [trace(0, 200, 0), trace(0, 400, 0), trace(0, 600, 0), trace(900, 800, 0)], 4),
        ("drift of 200 a sample on z never counts",
         ["0 0 0", "0 0 2000", "0 0 2200", "0 0 2400", "9000 0 2600"],
         [trace(0, 0, 200), trace(0, 0, 400), trace(0, 0, 600), trace(900, 0, 800)], 4),
        ("a failed baseline compares the raw first read with zeros",
         [MISSING, "250 0 0"], [OPEN_FAILED + trace(250, 0, 0)], 1),
        ("a failed first read compares zeros with the baseline",
         ["0 300 0", MISSING], [OPEN_FAILED + trace(0, 0, 0)], 1),
        ("an empty first read keeps zeros too",
         ["0 0 -300", ""], [READ_FAILED + trace(0, 0, 0)], 1),
        ("a partial baseline keeps its raw numbers",
         ["500 900", "500 900 50", "500 900 5000"],
         [READ_FAILED + trace(500, 900, 50), trace(500, 900, 545)], 2),
    ])
    def test_threshold_and_axes(self, records, lines, samples):
        run = self.watch(records)
        self.assertEqual(run.trace, "".join(lines))
        self.assert_moved(run, samples)
        if samples > 1:
            self.assert_pauses(run)

    def test_alert_output_comes_after_the_trace(self):
        """The launcher prints to the same standard output: what the watch
        printed before the alert comes first, in a file too."""
        run = self.watch(["0 0 0", "0 100 0", "0 0 3000"], {"FAKE_GST_SAY": "launcher: played\n"})
        self.assertEqual(run.trace, trace(0, 10, 0) + trace(0, 9, 300) + "launcher: played\n")
        self.assert_moved(run, 2)

    def test_alert_status_is_not_looked_at(self):
        run = self.watch(["0 0 0", "0 0 3000"], {"FAKE_GST_STATUS": "3"})
        self.assert_moved(run, 1)

    def test_missing_alert_command(self):
        """No launcher on PATH: the shell complains, the watch goes on."""
        rig = self.rig(["0 0 0", "0 0 3000"])
        env = {"PATH": rig.path}  # holds no launcher
        run = rig.run([PROBE], env)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(run.stdout.decode().startswith(trace(0, 0, 300)))
        self.assertIn(ALERT_LAUNCHER.encode(), run.stderr)
        self.assertEqual(run.alerts, [])


class NoMovement(WatchCase):
    def test_budget_runs_out(self):
        run = self.watch(["0 0 0"] + ["100 -100 100"] * 15)
        expected = [10, 19, 27, 34, 40, 46, 51, 55, 59, 63, 66, 69, 72, 74, 76]
        self.assertEqual(run.trace, "".join(trace(v, -v, v) for v in expected))
        self.assert_no_movement(run)


class AllReadsFail(WatchCase):
    def test_every_read_fails(self):
        run = self.watch([MISSING] * 16)
        self.assertEqual(run.trace, OPEN_FAILED + (OPEN_FAILED + trace(0, 0, 0)) * 15)
        self.assert_no_movement(run)


class Label(WatchCase):
    def test_local_time_in_english_under_a_german_locale(self):
        locpath = make_locale("de_DE.UTF-8", "de_DE")
        # A zone five and a half hours ahead, with no daylight saving time.
        env = {"LC_ALL": "de_DE.UTF-8", "LOCPATH": locpath, "TZ": "XST-5:30"}
        check = subprocess.run(["date", "+%A"], env=dict(os.environ, **env), capture_output=True, text=True)
        self.assertNotIn(check.stdout.strip(), ("Monday", "Tuesday", "Wednesday", "Thursday",
                                                "Friday", "Saturday", "Sunday"),
                         "the German locale is really in force")
        before = int(time.time())
        run = self.watch(["0 0 0", "0 0 3000"], env, gst_delay=2.5)
        self.assert_moved(run, 1)
        # The time of the moving sample, taken before the alert, not after.
        started = int(run.alerts[0]["wall_start"])
        candidates = {time.strftime("%a %b %e %H:%M:%S %Y\n", time.gmtime(t + 5 * 3600 + 1800))
                      for t in range(before, started + 1)}
        self.assertIn(run.label, candidates)
        self.assertEqual(len(run.label), 25)


class Dates(WatchCase):
    # (name, seconds since the epoch, zone, label)
    @rows([
        ("the epoch", 0, "UTC0", "Thu Jan  1 00:00:00 1970\n"),
        ("before the epoch", -1, "UTC0", "Wed Dec 31 23:59:59 1969\n"),
        ("a zone west of UTC", 1798761600, "XST+8", "Thu Dec 31 16:00:00 2026\n"),
        ("a five-digit year", 253402300800, "UTC0", "Sat Jan  1 00:00:00 10000\n"),
        ("the last second the C library breaks down", 67768036191676799, "UTC0",
         "Wed Dec 31 23:59:59 2147485547\n"),
        ("the first second it cannot break down", 67768036191676800, "UTC0", "small ch..."),
    ])
    def test_far_ends_of_the_calendar(self, seconds, zone, label):
        """The asctime form for any date; STR never overflows."""
        if seconds > 2**31 - 1 and time_t_is_32_bit():
            self.skipTest("32-bit time_t")
        run = self.watch(["0 0 0", "0 0 3000"], {"FAKETIME_SECONDS": str(seconds), "TZ": zone},
                         preload=[os.environ["MOVRA_FAKETIME"]])
        self.assertEqual(run.label, label)
        self.assertEqual(len(run.alerts), 1)


def time_t_is_32_bit():
    """Whether the target's time_t, as the build measured it (in bytes), is 32 bits wide."""
    return int(os.environ["MOVRA_TIME_T_SIZE"]) == 4

if __name__ == "__main__":
    unittest.main()
