# SPDX-License-Identifier: GPL-2.0-or-later
"""Shared pieces of movra's tests: the faked accelerometer, the fake alert
command, and running a program under both.

The sensor file is faked with umockdev (tests/data/accel.umockdev) and fed
one record per open by the sensorfeed preload. Cross builds run under
qemu-user instead, where the preload does the redirection itself.
"""
import array
import json
import os
import re
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("MOVRA_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY_DIR = os.environ.get("MOVRA_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
TESTS_DIR = os.path.join(SOURCE_DIR, "tests")
SENSORFEED = os.environ.get("MOVRA_SENSORFEED", "")
EMULATOR = shlex.split(os.environ.get("MOVRA_EMULATOR", ""))
if EMULATOR:
    EMULATOR[0] = shutil.which(EMULATOR[0]) or EMULATOR[0]
# An emulated program starts and runs many times slower than a native one,
# and slower still while other tests share the machine: every wait for the
# program under test, or for a call to it, is that many times as long.
SLOWDOWN = 4 if EMULATOR else 1
UMOCKDEV_RUN = shutil.which("umockdev-run") or "umockdev-run"
SENSOR_PATH = "/sys/class/i2c-adapter/i2c-3/3-001d/coord"
ALERT_LAUNCHER = os.environ.get("MOVRA_ALERT_LAUNCHER", "gst-launch-0.10")
ALERT_SOUND = os.environ.get("MOVRA_ALERT_SOUND", "/home/user/beep1.wav")
ALERT_ARGS = ["filesrc", "location=" + ALERT_SOUND, "!", "decodebin", "!", "autoaudiosink"]
# The fake launcher (tests/fake-gst-launch) under the build's launcher name.
FAKE_BIN = os.environ.get("MOVRA_FAKE_BIN", os.path.join(BINARY_DIR, "tests", "fake-bin"))

# Preloads stand in front of the sanitizer runtime on purpose.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0:abort_on_error=1",
    "UBSAN_OPTIONS": "halt_on_error=1:abort_on_error=1:print_stacktrace=1",
}

MISSING = None  # a record that is no file at all


def raise_descriptor_limit():
    """Descriptors sent over a unix socket and not yet received count
    against one budget per user, machine-wide, and a send fails once that
    budget is past the sender's soft RLIMIT_NOFILE (1024 in a usual
    session): the tests' bus clients send descriptors by the thousand, and
    every test that one user runs at the same time shares the budget. The
    soft limit goes up to the hard one, for the tests and all they start."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard != resource.RLIM_INFINITY:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


raise_descriptor_limit()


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
        os.makedirs(os.path.dirname(self.root + SENSOR_PATH))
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


def rows(table):
    """Marks a test method that takes the fields of one row of a table
    after its name: the class gets one test per row instead, named after
    the method and the row's name, so that each row is reported on its own
    and runs alone by name, as in
    python3 -m unittest test_watch.Movement.test_threshold_and_axes__201_is_movement"""
    def mark(method):
        method.table = table
        return method
    return mark


class RowsTestCase(unittest.TestCase):
    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        for attr, method in list(vars(cls).items()):
            table = getattr(method, "table", None)
            if table is None:
                continue
            delattr(cls, attr)
            for row in table:
                name = "%s__%s" % (attr, re.sub(r"[^0-9a-z]+", "_", row[0].lower()).strip("_"))
                if hasattr(cls, name):
                    raise TypeError("two rows of %s.%s are named %r" % (cls.__name__, attr, row[0]))

                def case(self, method=method, row=row):
                    method(self, *row[1:])
                case.__doc__ = row[0]
                setattr(cls, name, case)


class RigTestCase(RowsTestCase):
    def rig(self, records, **kw):
        rig = Rig(records, **kw)
        self.addCleanup(rig.close)
        return rig


def widget_events(path, event):
    """The complete entries of one event that the widget-tree module
    wrote (tests/widgettree.c): "init", "show" or "map"."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        entries = [json.loads(line) for line in f if line.endswith("\n")]
    return [e for e in entries if e["event"] == event]


def window_entries(path):
    """The windows mapped, one entry per map."""
    return widget_events(path, "map")


# The ALSA device that the tests play on at the sound's own pace
# (tests/pacedpcm.c), built for this machine.
PACEDPCM = os.environ.get("MOVRA_PACEDPCM", "")


def alsa_capture(home, wav, channels=None, rate=None, plug=True):
    """Writes an ALSA configuration into the folder `home` (for HOME) whose
    default device plays at the sound's own pace, as a device does, and
    captures what it plays into the WAV file `wav` (ALSA's file plugin).
    With `channels` or `rate` the device is a card that plays only that
    many channels, or only at that rate, behind a plug as ALSA's default
    device is for such a card (unless `plug` is false): the capture is
    what the card was given."""
    if not PACEDPCM:
        raise AssertionError("no paced ALSA device for the tests: tests/pacedpcm.c is built where "
                             "ALSA's development files are (libasound2-dev)")
    card = "type paced" + "".join(" %s %d" % (name, value) for name, value in
                                  (("channels", channels), ("rate", rate)) if value is not None)
    captured = 'type file slave.pcm { %s } file "%s" format "wav"' % (card, wav)
    if plug and (channels is not None or rate is not None):
        captured = "type plug slave.pcm { %s }" % captured
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write('pcm_type.paced { lib "%s" }\npcm.!default { %s }\n' % (PACEDPCM, captured))


def wav_samples(path):
    """A WAV file's samples, its channels, its rate and its full scale.
    The data runs to the end of the file, whatever its header says, since
    a capture that is still being written may not have its length in the
    header yet."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AssertionError("%s is no WAV file" % path)
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if chunk == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[pos + 8:pos + 24])
        elif chunk == b"data":
            samples = data[pos + 8:]
            break
        pos += 8 + size + (size & 1)
    else:
        raise AssertionError("%s has no sound data" % path)
    encoding, channels, rate, _, _, bits = fmt
    if encoding != 1 or bits not in (16, 32):
        raise AssertionError("%s: %d-bit samples of encoding %d" % (path, bits, encoding))
    values = array.array("h" if bits == 16 else "i")
    values.frombytes(samples[:len(samples) - len(samples) % values.itemsize])
    if sys.byteorder != "little":
        values.byteswap()
    return values, channels, rate, float(1 << (bits - 1))


def frames_of(values, channels):
    """Each frame's loudest sample, in magnitude: a capture of more
    channels than the sound has carries it on some of them only."""
    return [max(abs(v) for v in values[i:i + channels]) for i in range(0, len(values) - channels + 1, channels)]


def sound_of(path):
    """A WAV file's peak as a fraction of full scale, and how long its
    sound lasts above 5% of full scale, in seconds, and from when to when
    it sounds."""
    values, channels, rate, full = wav_samples(path)
    frames = frames_of(values, channels)
    peak = max(frames, default=0) / full
    loud = [i for i, v in enumerate(frames) if v > 0.05 * full]
    span = (loud[0] / rate, loud[-1] / rate) if loud else (0.0, 0.0)
    return peak, len(loud) / rate, span


def onset_of(path):
    """How loud a WAV file's sound is in its first millisecond above 5% of
    full scale, as a fraction of full scale: a sound whose fade-in was cut
    off starts louder than the whole one."""
    values, channels, rate, full = wav_samples(path)
    frames = frames_of(values, channels)
    start = next((i for i, v in enumerate(frames) if v > 0.05 * full), len(frames))
    return max(frames[start:start + rate // 1000], default=0) / full


def pitch_of(path):
    """The frequency of a WAV file's sound, in Hz, from where its loudest
    channel rises through zero while it sounds above 5% of full scale:
    the whole periods between the first rise and the last, over the time
    they take. A period that spans a gap in the sound (longer than half as
    much again as the median period) is left out: an emulated sound card
    that its machine left waiting plays the rest of the sound after a
    pause."""
    values, channels, rate, full = wav_samples(path)
    loudest = max(range(channels), key=lambda c: max((abs(v) for v in values[c::channels]), default=0))
    wave_ = values[loudest::channels]
    loud = [i for i, v in enumerate(wave_) if abs(v) > 0.05 * full]
    if not loud:
        return 0.0
    # Each rise at the fraction of a sample where the line between the two
    # samples crosses zero.
    rises = [i - 1 + -wave_[i - 1] / (wave_[i] - wave_[i - 1])
             for i in range(loud[0] + 1, loud[-1] + 1) if wave_[i - 1] < 0 <= wave_[i]]
    if len(rises) < 2:
        return 0.0
    periods = [b - a for a, b in zip(rises, rises[1:])]
    median = sorted(periods)[len(periods) // 2]
    whole = [p for p in periods if p <= 1.5 * median]
    return len(whole) * rate / sum(whole)


def assert_heard(test, captured, beep):
    """Fails unless the capture holds the beep: its peak, at least 90% of
    its sounding time, and its pitch. The peak is the beep's to 1e-4 of
    full scale at the beep's own rate, and to 1% of it from a card that
    was given the beep at another rate, the samples between the beep's
    being made anew. Returns the capture's peak and sounding time."""
    if not os.path.exists(captured) or os.path.getsize(captured) <= 44:
        raise test.failureException("nothing reached the audio device (%s): the launcher found no sink "
                                    "that plays on it (for ALSA, gstreamer1.0-alsa)" % captured)
    peak, seconds, span = sound_of(captured)
    beep_peak, beep_seconds, beep_span = sound_of(beep)
    resampled = wav_samples(captured)[2] != wav_samples(beep)[2]
    if abs(peak - beep_peak) > (0.01 * beep_peak if resampled else 1e-4):
        raise test.failureException("a peak of %.4f of full scale, not the beep's %.4f" % (peak, beep_peak))
    if seconds < 0.9 * beep_seconds:
        raise test.failureException("%.3f s of sound from %.3f s to %.3f s, not 90%% of the beep's %.3f s "
                                    "from %.3f s to %.3f s" % ((seconds,) + span + (beep_seconds,) + beep_span))
    pitch, beep_pitch = pitch_of(captured), pitch_of(beep)
    if abs(pitch - beep_pitch) > 0.005 * beep_pitch:
        raise test.failureException("a pitch of %.1f Hz, not the beep's %.1f Hz" % (pitch, beep_pitch))
    return peak, seconds


_locales = None


def make_locale(name, source, charset="UTF-8"):
    """Compiles a locale into a folder of this process's own, made once and
    removed when the process ends; returns it for LOCPATH. Each test process
    compiles its own, so parallel suites never share a half-made one."""
    global _locales
    if _locales is None:
        _locales = tempfile.TemporaryDirectory(prefix="movra-locales-")
    target = os.path.join(_locales.name, name)
    if not os.path.isdir(target):
        subprocess.run(["localedef", "-i", source, "-f", charset, target], check=True,
                       stdout=subprocess.DEVNULL)
    return _locales.name


def open_files(pid):
    """What the process's descriptors name, by descriptor."""
    fds = "/proc/%d/fd" % pid
    return {fd: os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)}


def status_kib(pid, field):
    """A figure of /proc/PID/status, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def wait_for(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout * SLOWDOWN
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


# How long wait_progressing waits without progress, in seconds as waited.
STALL = 60.0 * SLOWDOWN


def wait_progressing(predicate, progress, interval=0.1, stall=STALL):
    """Waits for predicate as long as progress() keeps changing: a large
    piece of work takes as long as a busy machine gives it the CPU for, so
    only stall seconds (STALL unless told) without a change end the wait.
    Returns predicate()."""
    seen, since = progress(), time.monotonic()
    while not (value := predicate()):
        now = progress()
        if now != seen:
            seen, since = now, time.monotonic()
        elif time.monotonic() - since > stall:
            return predicate()
        time.sleep(interval)
    return value


# ---------------------------------------------------------------------------
# The desktop: a virtual X display and a session bus of the test's own.

MOVRA_BIN = os.environ.get("MOVRA_BIN", "")
WIDGETTREE = os.environ.get("MOVRA_WIDGETTREE", "")
BUS_SERVICE = os.environ.get("MOVRA_BUS_SERVICE", "org.movra.movra")
BUS_PATH = os.environ.get("MOVRA_BUS_OBJECT_PATH", "/org/movra/movra")
BUS_INTERFACE = BUS_SERVICE

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  {anonymous}
  {servicedirs}
  <!-- the limits of an ordinary session bus -->
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Xvfb:
    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24",
                                      "-nolisten", "tcp", "-noreset"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        # Xvfb now and then misses a SIGTERM that lands just as it goes back
        # to waiting for its clients; it is then ended for good.
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Bus:
    """A private session bus; service_dir makes it start services. With
    anonymous, clients whose user it cannot tell may connect too: a program
    in a user namespace of its own claims to be root there, which the bus,
    outside, sees as another user."""

    def __init__(self, service_dir=None, env=None, anonymous=False):
        self.dir = tempfile.TemporaryDirectory(prefix="movra-bus-")
        config = os.path.join(self.dir.name, "bus.conf")
        dirs = "<servicedir>%s</servicedir>" % service_dir if service_dir else ""
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=self.dir.name, servicedirs=dirs,
                                      anonymous="<auth>ANONYMOUS</auth><allow_anonymous/>" if anonymous else ""))
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                      "--print-address=1"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def output(self):
        """What the services it started printed, once it has ended."""
        self.kill()
        return self.proc.stdout.read()

    def close(self):
        self.kill()
        self.proc.stdout.close()
        self.dir.cleanup()


class Desktop:
    """An X display and a session bus of its own; apps started on it see
    both."""

    def __init__(self, bus=True, service_dir=None, bus_env=None, anonymous=False):
        self.runtime = tempfile.TemporaryDirectory(prefix="movra-runtime-")
        self.x = Xvfb()
        self.display = self.x.display
        env = dict(os.environ, **(bus_env or {}), DISPLAY=self.display)
        self.bus = Bus(service_dir, env, anonymous) if bus else None
        self.bus_address = self.bus.address if bus else "unix:path=/nonexistent/bus"
        from Xlib import display
        self.xdisplay = display.Display(self.display)

    def close(self):
        self.xdisplay.close()
        if self.bus:
            self.bus.close()
        self.x.close()
        self.runtime.cleanup()

    def env(self):
        return {
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "XDG_RUNTIME_DIR": self.runtime.name,
        }

    def client_env(self):
        """The environment of a client program of the tests' own on this
        desktop, built as the program under test is, sanitizers included."""
        return dict(os.environ, **self.env(), **SANITIZER_ENV)

    @staticmethod
    def gdbus_command(dest, path, method, args, timeout):
        return ["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                "--method", method, "--timeout", str(timeout * SLOWDOWN)] + list(args)

    def gdbus(self, dest, path, method, *args, timeout=30):
        """Calls a method with gdbus on this desktop's bus."""
        return subprocess.run(self.gdbus_command(dest, path, method, args, timeout),
                              env=dict(os.environ, **self.env()), capture_output=True, text=True,
                              timeout=timeout * SLOWDOWN + 10)

    def call(self, method, *args, interface=BUS_INTERFACE, timeout=30):
        """Calls a method on movra; returns the completed run."""
        return self.gdbus(BUS_SERVICE, BUS_PATH, interface + "." + method, *args, timeout=timeout)

    def start_call(self, method, timeout=30):
        """Calls a method on movra and returns at once, with the running
        gdbus; its reply is read with communicate()."""
        return subprocess.Popen(self.gdbus_command(BUS_SERVICE, BUS_PATH, BUS_INTERFACE + "." + method,
                                                   [], timeout),
                                env=dict(os.environ, **self.env()), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def bus_daemon(self, method, name):
        return self.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus." + method, name).stdout

    def has_owner(self, name):
        return self.bus_daemon("NameHasOwner", name).strip() == "(true,)"

    def owner_pid(self, name):
        return int(re.search(r"(\d+),\)", self.bus_daemon("GetConnectionUnixProcessID", name)).group(1))

    # X helpers -------------------------------------------------------------

    def stacking(self):
        """Top-level X windows, bottom first."""
        return [w.id for w in self.xdisplay.screen().root.query_tree().children]

    def window(self, xid):
        return self.xdisplay.create_resource_object("window", xid)

    def cover(self, xid):
        """Maps a window of the test's own over the given window."""
        from Xlib import X
        geometry = self.window(xid).get_geometry()
        screen = self.xdisplay.screen()
        cover = screen.root.create_window(0, 0, max(geometry.width + geometry.x, 100) + 20,
                                          max(geometry.height + geometry.y, 100) + 20, 0,
                                          screen.root_depth, X.InputOutput, X.CopyFromParent,
                                          background_pixel=screen.white_pixel)
        cover.set_wm_name("cover")
        cover.map()
        self.xdisplay.sync()
        return cover.id

    def send_delete(self, xid):
        """Closes a window the way a window manager does: WM_DELETE_WINDOW."""
        from Xlib import X, protocol
        window = self.window(xid)
        protocols = self.xdisplay.intern_atom("WM_PROTOCOLS")
        delete = self.xdisplay.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.xdisplay.sync()

    def destroy(self, xid):
        self.window(xid).destroy()
        self.xdisplay.sync()

    def click(self, xid):
        """Moves the pointer to the middle of the window and clicks."""
        geometry = self.window(xid).get_geometry()
        env = dict(os.environ, **self.env())
        subprocess.run(["xdotool", "mousemove", "--window", str(xid), str(geometry.width // 2),
                        str(geometry.height // 2), "click", "1"], env=env, check=True)

    def wm_names(self, xid):
        window = self.window(xid)
        utf8 = self.xdisplay.intern_atom("UTF8_STRING")
        net = window.get_full_property(self.xdisplay.intern_atom("_NET_WM_NAME"), utf8)
        return window.get_wm_name(), net.value.decode() if net else None


class App:
    """One run of the real movra binary on a desktop, with a faked sensor."""

    def __init__(self, desktop, rig, extra_env=None, wrap=None, tool=None):
        self.desktop = desktop
        self.rig = rig
        self.widget_log = os.path.join(rig.path, "widgets.log")
        env = desktop.env()
        # A critical anywhere (a g_return_if_fail in the toolkit or the
        # stand-ins) ends the program, and with it the test.
        env.update({"GTK_MODULES": WIDGETTREE, "MOVRA_WIDGET_LOG": self.widget_log,
                    "NO_AT_BRIDGE": "1", "G_DEBUG": "fatal-criticals"})
        env.update(extra_env or {})
        argv = rig.command((tool or []) + [MOVRA_BIN])
        if wrap:
            argv = wrap + argv
        self.proc = rig.spawn(argv, rig.preload_env(env))
        self.result = None

    def maps(self):
        return window_entries(self.widget_log)

    def tails(self, lines=12):
        """The last lines of what the program printed and of the widget
        tree's log, for a failure's message."""
        status = self.proc.poll()
        parts = ["the program %s" % ("is running" if status is None else "ended with status %s" % status)]
        for name, path in (("standard output", self.rig.stdout_path), ("standard error", self.rig.stderr_path),
                           ("widget log", self.widget_log)):
            text = open(path, errors="replace").read() if os.path.exists(path) else ""
            parts.append("--- %s%s:\n%s" % (name, "" if text else " (empty)",
                                              "\n".join(text.splitlines()[-lines:])))
        return "\n".join(parts)

    def assert_eventually(self, predicate, what, timeout=10.0):
        """Waits for predicate, as long as wait_for does; fails with what
        the program printed when it does not come."""
        value = wait_for(predicate, timeout)
        if not value:
            raise AssertionError("%s: not within %g s\n%s" % (what, timeout * SLOWDOWN, self.tails()))
        return value

    def events(self, event):
        return widget_events(self.widget_log, event)

    def wait_mapped(self, timeout=40):
        wait_for(lambda: self.maps() or self.proc.poll() is not None, timeout)
        if not self.maps():
            raise AssertionError("no window\n%s" % self.tails())
        return self.maps()[0]

    def finish(self, timeout=30):
        if self.result is None:
            self.result = self.rig.finish(self.proc, timeout)
        return self.result

    def end_with(self, xid, act=None, timeout=30, stderr=None):
        """Presses the window's button, or does act to the window, and waits
        for the program to end; fails unless it ends with status 0 (and,
        given stderr, with exactly that on standard error), saying what it
        printed. Returns the run."""
        (act or self.desktop.click)(xid)
        try:
            run = self.finish(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end within %g s\n%s"
                                 % (timeout * SLOWDOWN, self.tails())) from None
        if run.returncode != 0:
            raise AssertionError("not status 0\n%s" % self.tails())
        if stderr is not None and run.stderr != stderr:
            raise AssertionError("standard error %r, not %r\n%s" % (run.stderr, stderr, self.tails()))
        return run

    def kill(self):
        """Ends the run and everything it started."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.finish()


class DesktopTestCase(RigTestCase):
    def desktop(self, **kw):
        desktop = Desktop(**kw)
        self.addCleanup(desktop.close)
        return desktop

    def start_held(self, desktop, records, record, **kw):
        """Starts the program with its watch held at the sensor read of the
        given record, and returns once the watch waits there."""
        rig = self.rig(records, gst_delay=kw.pop("gst_delay", 0.5))
        rig.hold(record)
        app = self.app(desktop, records, rig=rig, **kw)
        app.assert_eventually(lambda: rig.held(record), "the watch waits at record %d" % record, 20 + record)
        if len(rig.read_opens()) != record:
            raise AssertionError("%d records read before the held one, not %d\n%s"
                                 % (len(rig.read_opens()), record, app.tails()))
        return app

    def app(self, desktop, records, extra_env=None, wrap=None, gst_delay=0.5, tool=None, rig=None):
        app = App(desktop, rig or self.rig(records, gst_delay=gst_delay), extra_env, wrap, tool)
        self.addCleanup(app.kill)
        return app
