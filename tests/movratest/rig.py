# SPDX-License-Identifier: GPL-2.0-or-later
"""The sensor rig: a private place for one run of a program with the
accelerometer faked and the alert recorded.

The sensor file is faked with umockdev (tests/data/accel.umockdev) and fed
one record per open by the sensorfeed preload (tests/fixtures/sensorfeed.c).
Cross builds run under qemu-user instead, where the preload does the
redirection itself."""
import json
import os
import shutil
import subprocess
import tempfile

from . import build
from .build import EMULATOR, FAKE_BIN, SENSORFEED, SLOWDOWN, TESTS_DIR
from .cases import RowsTestCase

UMOCKDEV_RUN = shutil.which("umockdev-run") or "umockdev-run"

# Preloads stand in front of the sanitizer runtime on purpose.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0:abort_on_error=1",
    "UBSAN_OPTIONS": "halt_on_error=1:abort_on_error=1:print_stacktrace=1",
}

MISSING = None  # a record that is no file at all
MOVES = ["0 0 0", "0 0 3000"]            # movement at the first sample


class Run:
    """What one run left behind: output, status, sensor opens, alerts."""

    def __init__(self, proc, stdout, stderr, opens, alerts):
        self.proc = proc
        self.returncode = proc.returncode
        self.stdout = stdout
        self.stderr = stderr
        self.opens = opens
        self.alerts = alerts


class Rig:
    """A private place for one run: sensor records, logs, the fake alert."""

    def __init__(self, records, gst_delay=0.5, preload=()):
        self.dir = tempfile.TemporaryDirectory(prefix="movra-test-")
        self.path = self.dir.name
        self.records = os.path.join(self.path, "records")
        self.root = os.path.join(self.path, "root")
        os.makedirs(self.records)
        os.makedirs(os.path.dirname(self.root + build.SENSOR_PATH))
        for n, rec in enumerate(records):
            if rec is not MISSING:
                with open(os.path.join(self.records, str(n)), "wb") as f:
                    f.write(rec.encode() if isinstance(rec, str) else rec)
        self.open_log = os.path.join(self.path, "opens.log")
        self.alert_log = os.path.join(self.path, "alerts.log")
        self.gst_delay = gst_delay
        self.preload = ":".join([SENSORFEED] + list(preload))

    def close(self):
        self.dir.cleanup()

    def hold(self, n):
        """The open of record N waits until release(N)."""
        open(os.path.join(self.records, "%d.hold" % n), "w").close()

    def release(self, n):
        os.remove(os.path.join(self.records, "%d.hold" % n))

    def held(self, n):
        """Whether the open of record N waits for release(N), with no read
        under way."""
        return os.path.exists(os.path.join(self.records, "%d.waiting" % n))

    def env(self, extra=None):
        env = dict(os.environ)
        env.update(SANITIZER_ENV)
        env.update({
            "SENSORFEED_DIR": self.records,
            "SENSORFEED_LOG": self.open_log,
            "FAKE_GST_LOG": self.alert_log,
            "FAKE_GST_DELAY": str(self.gst_delay),
            "PATH": FAKE_BIN + os.pathsep + env.get("PATH", ""),
        })
        if EMULATOR:
            env["SENSORFEED_ROOT"] = self.root
            env["SENSORFEED_REDIRECT"] = "1"
        env.pop("LD_PRELOAD", None)
        if extra:
            env.update(extra)
        return env

    def command(self, argv):
        if EMULATOR:
            return EMULATOR + ["-E", "LD_PRELOAD=" + self.preload] + argv
        return [UMOCKDEV_RUN, "-d", os.path.join(TESTS_DIR, "data", "accel.umockdev"), "--"] + argv

    def preload_env(self, extra=None):
        env = self.env(extra)
        if not EMULATOR:
            env["LD_PRELOAD"] = self.preload
        return env

    def spawn(self, argv, env):
        """Starts a run; its output goes to files, since a pipe that nobody
        reads until the end would stall a program that prints a lot."""
        self.stdout_path = os.path.join(self.path, "stdout")
        self.stderr_path = os.path.join(self.path, "stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            return subprocess.Popen(argv, env=env, stdout=out, stderr=err, start_new_session=True)

    def popen(self, argv, extra_env=None):
        return self.spawn(self.command(argv), self.preload_env(extra_env))

    def finish(self, proc, timeout=60):
        proc.wait(timeout=timeout * SLOWDOWN)
        with open(self.stdout_path, "rb") as out, open(self.stderr_path, "rb") as err:
            return Run(proc, out.read(), err.read(), self.read_opens(), self.read_alerts())

    def run(self, argv, extra_env=None, timeout=60):
        return self.finish(self.popen(argv, extra_env), timeout)

    def read_opens(self):
        if not os.path.exists(self.open_log):
            return []
        with open(self.open_log) as f:
            return [float(line.split()[1]) for line in f]

    def read_alerts(self):
        if not os.path.exists(self.alert_log):
            return []
        with open(self.alert_log) as f:
            return [json.loads(line) for line in f]


class RigTestCase(RowsTestCase):
    def rig(self, records, **kw):
        rig = Rig(records, **kw)
        self.addCleanup(rig.close)
        return rig
