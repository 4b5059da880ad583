#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The emulated machine's guest files that run on the host as well, run
here: the launcher's reading of its folder (launcher-entry) on fixture
folders, the accounting reader (exit-of) on made records, the launcher's
calls (launcher.py) on a bus of their own, and the host's judge on made
recordings and bus captures.
  python3 -m unittest -v test_guest     (from scripts/device.d)"""
import math
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
# Nothing written into the source tree, by this process or the judges it runs.
sys.dont_write_bytecode = True
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
sys.path.insert(0, HERE)
import dbuswire as wire  # noqa: E402
from dbuswire import marshal  # noqa: E402

SERVICE = "org.movra.movra"
ENTRY = "[Desktop Entry]\nType=Application\nName=movra\nExec=movra\n"


class LauncherEntry(unittest.TestCase):
    """What the launcher finds of a package's files: the one entry in its
    folder and the entry's service, or a line naming the file."""

    CASES = [
        # name, {file: content} (None: the folder's own line), output's lines or the failure's words
        ("in the folder", {"hildon": None, "hildon/m.desktop": ENTRY + "X-Osso-Service = " + SERVICE},
         ["hildon/m.desktop", SERVICE]),
        ("key in another group only", {"hildon/m.desktop": ENTRY + "[Other]\nX-Osso-Service=" + SERVICE},
         "the launcher entry {d}/hildon/m.desktop names no service: it has no X-Osso-Service"),
        ("no X-Osso-Service", {"hildon/m.desktop": ENTRY},
         "the launcher entry {d}/hildon/m.desktop names no service: it has no X-Osso-Service"),
        ("only above the folder", {"m.desktop": ENTRY + "X-Osso-Service=" + SERVICE},
         "the package installs no launcher entry in {d}/hildon/, the only folder the device's launcher reads"),
        ("only below the folder", {"hildon/sub/m.desktop": ENTRY + "X-Osso-Service=" + SERVICE},
         "the package installs no launcher entry in {d}/hildon/"),
        ("two in the folder", {"hildon/a.desktop": ENTRY + "X-Osso-Service=a.b", "hildon/b.desktop": ENTRY},
         "more than one launcher entry in {d}/hildon/: {d}/hildon/a.desktop {d}/hildon/b.desktop"),
        ("a name no path can be made of", {"hildon/m.desktop": ENTRY + "X-Osso-Service=org.movra/../x"},
         "the launcher entry {d}/hildon/m.desktop has X-Osso-Service=org.movra/../x, which is no bus name"),
        ("a name of one element", {"hildon/m.desktop": ENTRY + "X-Osso-Service=movra"},
         "which is no bus name"),
    ]

    def run_entry(self, files):
        with tempfile.TemporaryDirectory(prefix="movra-entry-") as d:
            listed = []
            for name, content in files.items():
                path = os.path.join(d, name)
                listed.append(path)
                if content is None:
                    os.makedirs(path, exist_ok=True)
                    continue
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(content + "\n")
            run = subprocess.run([os.path.join(HERE, "launcher-entry"), os.path.join(d, "hildon")],
                                 input="\n".join(listed) + "\n", capture_output=True, text=True)
            return d, run

    def test_cases(self):
        for name, files, expected in self.CASES:
            with self.subTest(name):
                d, run = self.run_entry(files)
                if isinstance(expected, list):
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertEqual(run.stdout.splitlines(), [os.path.join(d, expected[0])] + expected[1:])
                else:
                    self.assertEqual(run.returncode, 1, run.stdout)
                    self.assertIn(expected.format(d=d), run.stdout)


def acct_record(pid, code, version=3):
    """A struct acct_v3 of 64 bytes: flag, version, tty, exit code, uid,
    gid, pid, ppid, and the times and name, left zero."""
    return struct.pack("=BBHIIIII", 0, version, 0, code, 1000, 1000, pid, 1) + bytes(40)


class ExitOf(unittest.TestCase):
    def exit_of(self, records, pid):
        with tempfile.NamedTemporaryFile(prefix="movra-pacct-") as f:
            f.write(b"".join(records))
            f.flush()
            return subprocess.run([os.path.join(HERE, "exit-of"), f.name, str(pid)], capture_output=True, text=True)

    def test_statuses(self):
        records = [acct_record(10, 0), acct_record(42, 1 << 8), acct_record(43, 9),
                   acct_record(44, (3 << 8) | 0x80 | 6)]
        for pid, how in ((10, "0"), (42, "1"), (43, "killed by signal 9"), (44, "killed by signal 6"),
                         (99, "not recorded")):
            with self.subTest(pid=pid):
                run = self.exit_of(records, pid)
                self.assertEqual((run.returncode, run.stdout), (0, how + "\n"), run.stderr)

    def test_latest_record_of_a_pid(self):
        self.assertEqual(self.exit_of([acct_record(42, 1 << 8), acct_record(42, 0)], 42).stdout, "0\n")

    def test_empty(self):
        self.assertEqual(self.exit_of([], 42).stdout, "not recorded\n")

    def test_other_version(self):
        run = self.exit_of([acct_record(42, 0, version=2)], 42)
        self.assertEqual(run.returncode, 1)
        self.assertIn("version 2, not 3", run.stderr)


def pcap(messages):
    out = struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 1 << 27, 231)
    for m in messages:
        out += struct.pack("<IIII", 0, 0, len(m), len(m)) + m
    return out


PATH = "/org/movra/movra"
DRIVER = dict(sender="org.freedesktop.DBus", path="/org/freedesktop/DBus", interface="org.freedesktop.DBus")


def launcher_run(first_flags=wire.NO_REPLY_EXPECTED, second_flags=wire.NO_REPLY_EXPECTED,
                 second_args=("RESTORE",), path=PATH, replies=()):
    """The bus as a monitor sees a launcher's run: movra (:1.5) takes the
    name, the launcher (:1.3, then :1.7) calls twice; replies follows."""
    return [
        marshal(wire.SIGNAL, 9, 1, ("", ":1.5", ":1.5"), member="NameOwnerChanged", **DRIVER),
        marshal(wire.METHOD_CALL, 2, first_flags, path=path, interface=SERVICE, member="top_application",
                destination=SERVICE, sender=":1.3"),
        marshal(wire.SIGNAL, 10, 1, (SERVICE, "", ":1.5"), member="NameOwnerChanged", **DRIVER),
        marshal(wire.METHOD_RETURN, 4, 1, ("x",), reply_serial=3, destination=":1.5", sender="org.freedesktop.DBus"),
        marshal(wire.METHOD_CALL, 2, second_flags, second_args, path=path, interface=SERVICE,
                member="top_application", destination=SERVICE, sender=":1.7"),
    ] + list(replies)


class Bus(unittest.TestCase):
    """The launcher's calls and movra's replies, as judged from the capture."""

    def judged(self, messages):
        with tempfile.NamedTemporaryFile(prefix="movra-bus-", suffix=".pcap") as f:
            f.write(pcap(messages))
            f.flush()
            return subprocess.run([sys.executable, os.path.join(HERE, "judge.py"), "bus", f.name, SERVICE, "arm64"],
                                  capture_output=True, text=True)

    def test_no_reply(self):
        run = self.judged(launcher_run())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("movra's replies 0", run.stdout)

    CASES = [
        ("a reply to the first call", dict(replies=[
            marshal(wire.METHOD_RETURN, 7, 1, reply_serial=2, destination=":1.3", sender=":1.5")]),
         "1 reply to the launcher's no-reply calls, the first a method return from :1.5 to :1.3"),
        ("an error to the second", dict(replies=[
            marshal(wire.ERROR, 8, 1, ("no",), reply_serial=2, destination=":1.7", sender=":1.5",
                    error="org.freedesktop.DBus.Error.Failed")]),
         "the first org.freedesktop.DBus.Error.Failed from :1.5"),
        ("a reply expected", dict(first_flags=0), "the launcher's call of top_application expects a reply"),
        ("auto-start off", dict(second_flags=wire.NO_REPLY_EXPECTED | wire.NO_AUTO_START),
         "the RESTORE call of top_application has auto-start off"),
        ("no argument the second time", dict(second_args=()), "the RESTORE call had the arguments ()"),
        ("another path", dict(path="/org/movra"), "went to path /org/movra, interface org.movra.movra"),
    ]

    def test_faults(self):
        for name, kw, words in self.CASES:
            with self.subTest(name):
                run = self.judged(launcher_run(**kw))
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertIn(words, run.stderr)

    def test_one_call(self):
        run = self.judged(launcher_run()[:4])
        self.assertIn("1 call(s) of top_application on org.movra.movra, not the launcher's two", run.stderr)

    def test_cut_capture(self):
        with tempfile.NamedTemporaryFile(prefix="movra-bus-") as f:
            f.write(pcap(launcher_run())[:-3])
            f.flush()
            self.assertIn("ends inside a message", self.judge_file(f.name).stderr)

    def judge_file(self, path):
        return subprocess.run([sys.executable, os.path.join(HERE, "judge.py"), "bus", path, SERVICE, "x"],
                              capture_output=True, text=True)


BUS_CONFIG = """<busconfig><type>session</type><listen>unix:tmpdir={d}</listen>
<servicedir>{d}/services</servicedir><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>"""


def serve(log, service, reply):
    """A service that the bus starts: it takes its name, notes each call
    it gets in log (member, arguments, flags), and answers each when
    reply, no-reply or not, which movra must not do."""
    import launcher

    def on_call(m):
        if reply:
            bus.send(wire.METHOD_RETURN, wire.NO_REPLY_EXPECTED, reply_serial=m["serial"], destination=m["sender"])
        # A signal behind the answer, on the same connection: the monitor
        # gets it after the answer, so the capture that holds it holds the
        # answer too.
        bus.send(wire.SIGNAL, path="/" + service.replace(".", "/"), interface=service, member=SERVED)
        with open(log, "a") as f:
            f.write("%s %r %d\n" % (m.get("member"), m["args"], m["flags"]))

    bus = launcher.Bus(launcher.connect(os.environ["DBUS_SESSION_BUS_ADDRESS"]), on_call)
    bus.call_bus("Hello")
    bus.call_bus("RequestName", service, 4)
    while True:
        bus.read()


# What the service signals once it has answered a call.
SERVED = "ServedForTheCapture"


def captured(path):
    with open(path, "rb") as f:
        return f.read()


def lines_of(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def wait_for(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %g s" % (what, timeout))
        time.sleep(0.02)


class LauncherCall(unittest.TestCase):
    """launcher.py on a bus of its own that starts a service for its first
    call, as the machine's bus starts movra, with a monitor on the bus: the
    service gets both calls, the second while the first's connection is
    still open, and the judge reads them from the capture."""

    def launch(self, reply):
        with tempfile.TemporaryDirectory(prefix="movra-launcher-") as d:
            os.makedirs(os.path.join(d, "services"))
            log, capture = os.path.join(d, "calls"), os.path.join(d, "bus.pcap")
            with open(os.path.join(d, "services", SERVICE + ".service"), "w") as f:
                f.write("[D-BUS Service]\nName=%s\nExec=%s %s serve %s %s%s\n" % (
                    SERVICE, sys.executable, os.path.abspath(__file__), log, SERVICE, " reply" if reply else ""))
            with open(os.path.join(d, "bus.conf"), "w") as f:
                f.write(BUS_CONFIG.format(d=d))
            procs = []
            try:
                bus = subprocess.Popen(["dbus-daemon", "--config-file=" + os.path.join(d, "bus.conf"), "--nofork",
                                        "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
                procs.append(bus)
                env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip())
                with open(capture, "wb") as out:
                    procs.append(subprocess.Popen(["dbus-monitor", "--pcap"], stdout=out, stderr=subprocess.DEVNULL,
                                                  env=env))
                # The monitor's first message, past the capture's header: it watches.
                wait_for(lambda: os.path.getsize(capture) > 24, "the monitor's first message")
                launcher = subprocess.Popen([sys.executable, os.path.join(HERE, "launcher.py"), SERVICE], env=env,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                procs.append(launcher)
                for n, line in enumerate(("", "RESTORE"), 1):
                    launcher.stdin.write(line + "\n")
                    launcher.stdin.flush()
                    self.assertRegex(launcher.stdout.readline(), r"^sent \d+$")
                    wait_for(lambda: len(lines_of(log)) >= n, "call %d served" % n)
                launcher.stdin.close()
                self.assertEqual(launcher.wait(30), 0)
                # The monitor stops once it has what the service sent for
                # both calls, however slowly the bus passes it on.
                wait_for(lambda: captured(capture).count(SERVED.encode()) >= 2, "the service's answers captured")
            finally:
                for proc in reversed(procs):
                    proc.kill()
                    proc.wait()
                    for stream in proc.stdin, proc.stdout:
                        if stream:
                            stream.close()
            return lines_of(log), subprocess.run([sys.executable, os.path.join(HERE, "judge.py"), "bus", capture, SERVICE,
                                          "host"], capture_output=True, text=True)

    def test_calls(self):
        calls, judged = self.launch(reply=False)
        self.assertEqual(calls, ["top_application () 1", "top_application ('RESTORE',) 1"])
        self.assertEqual(judged.returncode, 0, judged.stderr)

    def test_a_service_that_replies(self):
        calls, judged = self.launch(reply=True)
        self.assertEqual(len(calls), 2)
        self.assertEqual(judged.returncode, 1)
        self.assertIn("2 replies to the launcher's no-reply calls", judged.stderr)


def write_wav(path, rate, seconds, sound=lambda t: 0.0):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(32767 * sound(i / rate))) * 2
                               for i in range(int(rate * seconds))))


def beep(start=0.0, length=0.25, frequency=880.0, cut=0.0):
    """The packaged beep's shape from start (0.5 of full scale, 10 ms of
    fade in and out), its first cut seconds missing."""
    def sound(t):
        t -= start - cut
        if t < cut or t > length:
            return 0.0
        return 0.5 * min(1.0, t / 0.01, (length - t) / 0.01) * math.sin(2 * math.pi * frequency * t)
    return sound


class Sound(unittest.TestCase):
    """The beep in the machine's recording at 48 kHz against the packaged
    one at 22.05 kHz."""

    CASES = [
        ("whole", beep(1.0), 0, "heard 0.230"),
        ("its fade-in cut", beep(1.0, cut=0.006), 3, "its start cut"),
        ("half of it", beep(1.0, length=0.12), 1, "s of sound from 1.0"),
        ("another pitch", beep(1.0, frequency=900.0), 1, "a pitch of 900.0 Hz, not the beep's 880.0 Hz"),
        ("silent", lambda t: 0.0, 1, "the recording is silent"),
    ]

    def test_cases(self):
        with tempfile.TemporaryDirectory(prefix="movra-sound-") as d:
            packaged = os.path.join(d, "beep1.wav")
            write_wav(packaged, 22050, 0.25, beep())
            for name, sound, status, words in self.CASES:
                with self.subTest(name):
                    heard = os.path.join(d, "heard.wav")
                    write_wav(heard, 48000, 2.0, sound)
                    run = subprocess.run([sys.executable, os.path.join(HERE, "judge.py"), "sound", heard, packaged,
                                          "arm64", "30", "256", "190000"], capture_output=True, text=True)
                    self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                    self.assertIn(words, run.stdout + run.stderr)


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve(sys.argv[2], sys.argv[3], sys.argv[4:] == ["reply"])
    unittest.main()
