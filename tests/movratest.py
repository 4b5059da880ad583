"""Shared pieces of movra's tests: the faked accelerometer, the fake alert
command, and running a program under both.

The sensor file is faked with umockdev (tests/data/accel.umockdev) and fed
one record per open by the sensorfeed preload. Cross builds run under
qemu-user instead, where the preload does the redirection itself.
"""
import json
import os
import shlex
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("MOVRA_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY_DIR = os.environ.get("MOVRA_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
TESTS_DIR = os.path.join(SOURCE_DIR, "tests")
SENSORFEED = os.environ.get("MOVRA_SENSORFEED", "")
EMULATOR = shlex.split(os.environ.get("MOVRA_EMULATOR", ""))
SENSOR_PATH = "/sys/class/i2c-adapter/i2c-3/3-001d/coord"
ALERT_ARGS = ["filesrc", "location=/home/user/beep1.wav", "!", "decodebin", "!", "autoaudiosink"]

# Preloads stand in front of the sanitizer runtime on purpose.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0:abort_on_error=1",
    "UBSAN_OPTIONS": "halt_on_error=1:abort_on_error=1:print_stacktrace=1",
}

MISSING = None  # a record that is no file at all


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

    def __init__(self, records, gst_delay=0.5):
        self.dir = tempfile.TemporaryDirectory(prefix="movra-test-")
        self.path = self.dir.name
        self.records = os.path.join(self.path, "records")
        self.root = os.path.join(self.path, "root")
        os.makedirs(self.records)
        os.makedirs(os.path.dirname(self.root + SENSOR_PATH))
        for n, rec in enumerate(records):
            if rec is not MISSING:
                with open(os.path.join(self.records, str(n)), "wb") as f:
                    f.write(rec.encode() if isinstance(rec, str) else rec)
        self.open_log = os.path.join(self.path, "opens.log")
        self.alert_log = os.path.join(self.path, "alerts.log")
        self.gst_delay = gst_delay

    def close(self):
        self.dir.cleanup()

    def env(self, extra=None):
        env = dict(os.environ)
        env.update(SANITIZER_ENV)
        env.update({
            "SENSORFEED_DIR": self.records,
            "SENSORFEED_LOG": self.open_log,
            "FAKE_GST_LOG": self.alert_log,
            "FAKE_GST_DELAY": str(self.gst_delay),
            "PATH": os.path.join(TESTS_DIR, "fake-bin") + os.pathsep + env.get("PATH", ""),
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
            return EMULATOR + ["-E", "LD_PRELOAD=" + SENSORFEED] + argv
        return ["umockdev-run", "-d", os.path.join(TESTS_DIR, "data", "accel.umockdev"), "--"] + argv

    def preload_env(self, extra=None):
        env = self.env(extra)
        if not EMULATOR:
            env["LD_PRELOAD"] = SENSORFEED
        return env

    def popen(self, argv, extra_env=None, **kw):
        return subprocess.Popen(self.command(argv), env=self.preload_env(extra_env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)

    def finish(self, proc, timeout=60):
        out, err = proc.communicate(timeout=timeout)
        return Run(proc, out, err, self.read_opens(), self.read_alerts())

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


class RigTestCase(unittest.TestCase):
    def rig(self, records, **kw):
        rig = Rig(records, **kw)
        self.addCleanup(rig.close)
        return rig


def wait_for(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()
