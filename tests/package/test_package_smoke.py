# SPDX-License-Identifier: GPL-2.0-or-later
"""Smoke test of the installed package: its files, and /usr/bin/movra on a
virtual display and a private bus, its alert played by the real
gst-launch-1.0 and heard on an ALSA device that plays at the sound's pace
and captures into a file; and the installed movra started as the device's
launcher starts it, from its entry in the launcher's folder, by the
launcher's call (no reply expected) to the service that the entry names, on
a session bus of the system's own configuration. Run after installing
the .deb, with MOVRA_BIN=/usr/bin/movra (the autopkgtest,
debian/tests/smoke). With MOVRA_SOUND_SERVER set
(debian/tests/sound-server) the alert is heard through a PulseAudio server
instead.
"""
import configparser
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

from movratest.build import BUS_INTERFACE, BUS_SERVICE, MOVRA_BIN, WIDGETTREE
from movratest.desktop import DesktopTestCase, window_entries
from movratest.launcher import LauncherTestCase
from movratest.locales import make_locale
from movratest.sound import alsa_capture, assert_heard
from movratest.waiting import wait_for
from package.test_build_installs import desktop_entry, man_text, png_size, validate_metainfo

PREFIX = "/usr"
BEEP = os.path.join(PREFIX, "share/movra/beep1.wav")
LAUNCHER = shutil.which("gst-launch-1.0", path="/usr/bin:/bin")

# Runs the real launcher and notes its output, status and times.
RECORDER = """#!%s
import json, subprocess, sys, time
start = time.monotonic()
run = subprocess.run([%r] + sys.argv[1:], capture_output=True, text=True)
with open(%r, "a") as f:
    f.write(json.dumps({"args": sys.argv[1:], "status": run.returncode, "out": run.stdout, "err": run.stderr,
                        "start": start, "end": time.monotonic()}) + "\\n")
sys.exit(run.returncode)
"""


class InstalledFiles(DesktopTestCase):
    def test_files(self):
        entry = os.path.join(PREFIX, "share/applications/hildon", BUS_SERVICE + ".desktop")
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))
        self.assertEqual(desktop_entry(entry)["Desktop Entry"]["X-Osso-Service"], BUS_SERVICE)
        metainfo = os.path.join(PREFIX, "share/metainfo", BUS_SERVICE + ".metainfo.xml")
        check = validate_metainfo(metainfo)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(ET.parse(metainfo).getroot().findtext("launchable"), "hildon-%s.desktop" % BUS_SERVICE)

        service = desktop_entry(os.path.join(PREFIX, "share/dbus-1/services", BUS_SERVICE + ".service"))
        self.assertEqual(dict(service["D-BUS Service"]), {"Name": BUS_SERVICE, "Exec": "/usr/bin/movra"})

        page = " ".join(man_text(os.path.join(PREFIX, "share/man/man1/movra.1.gz")).split())
        self.assertIn("gst-launch-1.0 filesrc location=" + BEEP, page)
        for lang in ("de", "fi"):
            self.assertTrue(os.path.exists(os.path.join(PREFIX, "share/locale", lang, "LC_MESSAGES/movra.mo")))
        # One entry, in the launcher's folder: a freedesktop menu lists it
        # once, as hildon-SERVICE.desktop.
        self.assertEqual([f for f in package_files() if f.endswith(".desktop")], [entry])
        self.assertTrue(os.path.exists(os.path.join(PREFIX, "share/icons/hicolor/scalable/apps/movra.svg")))
        for size in (48, 64):
            self.assertEqual(png_size(os.path.join(PREFIX, "share/icons/hicolor/%dx%d/apps/movra.png" % (size, size))),
                             (size, size))
        self.assertFalse(os.path.exists("/usr/bin/gst-launch-0.10") and
                         subprocess.run(["dpkg", "-S", "/usr/bin/gst-launch-0.10"], capture_output=True,
                                        text=True).stdout.startswith("movra"),
                         "no package of ours takes another project's command name")

    def test_installed_tests_apart_from_the_program(self):
        """movra-tests holds the fixtures in its own folder, movra none of
        them: a user who installs movra alone gets no test's files."""
        installed = "/usr/libexec/installed-tests/movra"
        tests_files = [f for f in package_files("movra-tests") if os.path.isfile(f)]
        self.assertEqual([f for f in tests_files if not f.startswith((installed + "/", "/usr/share/doc/"))], [])
        self.assertEqual(sorted(os.path.basename(f) for f in tests_files if f.startswith(installed + "/")),
                         ["build.json", "launchercall", "libpacedpcm.so", "libsensorfeed.so", "libwidgettree.so"])
        self.assertEqual([f for f in package_files() if "installed-tests" in f or "/libexec/" in f], [])


# Where the device's launcher reads its entries.
HILDON_ENTRIES = "/usr/share/applications/hildon"


def package_files(package="movra"):
    return subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True,
                          check=True).stdout.splitlines()


def launcher_entry():
    """The package's launcher entry, and the service that it names, as the
    device's launcher reads them: from its own folder, the service from
    X-Osso-Service."""
    files = package_files()
    entries = [f for f in files if re.fullmatch(re.escape(HILDON_ENTRIES) + r"/[^/]+\.desktop", f)]
    if len(entries) != 1:
        elsewhere = [f for f in files if f.startswith("/usr/share/applications/") and f.endswith(".desktop")]
        raise AssertionError("the package's launcher entries in %s/, where the device's launcher reads them: %r, "
                             "not one (its entries elsewhere: %r)" % (HILDON_ENTRIES, entries, elsewhere))
    service = desktop_entry(entries[0])["Desktop Entry"].get("X-Osso-Service")
    if not service:
        raise AssertionError("the launcher entry %s names no service (X-Osso-Service)" % entries[0])
    return entries[0], service


def service_files(service):
    """What the package's bus service files say, for a message: each file
    with its Name and Exec, the one that names service first."""
    found = []
    for f in package_files():
        if f.startswith("/usr/share/dbus-1/services/") and f.endswith(".service"):
            try:
                keys = desktop_entry(f)["D-BUS Service"]
                found.append("%s: Name=%s Exec=%s" % (f, keys.get("Name"), keys.get("Exec")))
            except (KeyError, configparser.Error) as e:
                found.append("%s: unreadable (%s)" % (f, e))
    found.sort(key=lambda text: "Name=%s " % service not in text)
    return "; ".join(found) or "the package has no bus service file"


# Orphans go to the nearest ancestor that asks for them (prctl), which can
# then wait for them: the bus leaves a service that it started once the
# service has its name, and its status would be lost.
PR_SET_CHILD_SUBREAPER = 36


def parent_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^PPid:\s*(\d+)$", f.read(), re.M).group(1))


def running(pid, comm):
    """Whether process pid runs comm, and has not ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except FileNotFoundError:
        return False
    return stat.startswith("%d (%s) " % (pid, comm)) and stat.split(") ", 1)[1][0] != "Z"


class InstalledProgram(LauncherTestCase):
    def recorder(self, rig):
        """A bin folder whose gst-launch-1.0 runs the real one, recorded."""
        bin_dir = os.path.join(rig.path, "bin")
        os.makedirs(bin_dir)
        self.played = os.path.join(rig.path, "played.log")
        path = os.path.join(bin_dir, "gst-launch-1.0")
        with open(path, "w") as f:
            f.write(RECORDER % (sys.executable, LAUNCHER, self.played))
        os.chmod(path, 0o755)
        return bin_dir + os.pathsep + os.environ["PATH"]

    def run_alert(self, env):
        """A movement: the real launcher plays the installed beep, then the
        window comes; a bus call and the button end it. Neither movra nor
        the launcher says anything on standard error. Returns what they
        said there."""
        self.assertEqual(MOVRA_BIN, "/usr/bin/movra")
        self.assertIsNotNone(LAUNCHER, "gst-launch-1.0 is installed with movra")
        desktop = self.desktop()
        rig = self.rig(["0 0 0", "0 0 3000"])
        env = dict(env, PATH=self.recorder(rig))
        app = self.app(desktop, None, env, rig=rig)
        # A first launcher in a new HOME makes GStreamer's registry, which
        # takes a while on an emulated system.
        info = app.wait_mapped(300)
        self.assertTrue(info["children"][0]["label"].endswith("\n"))
        self.assertEqual(desktop.call("top_application").stdout, "()\n")
        desktop.click(info["xid"])
        run = app.finish()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.decode(), "x 0  y 0  z 300 \ndbus: %s, top_application\n" % BUS_INTERFACE)
        self.assertEqual(run.stderr, b"", "movra's standard error")
        with open(self.played) as f:
            [played] = [json.loads(line) for line in f]
        self.assertEqual(played["args"], ["filesrc", "location=" + BEEP, "!", "decodebin", "!",
                                          "autoaudiosink"])
        self.assertEqual(played["status"], 0, played["out"] + played["err"])
        self.assertIn('Got EOS from element "pipeline0"', played["out"])
        self.assertEqual(played["err"], "", "the launcher's standard error")
        self.assertGreater(info["t"], played["end"], "the window comes after the alert")
        return run.stderr.decode(), played["err"]

    def test_movement_alert_call_and_button(self):
        """No sound server: the beep is heard on the ALSA default device,
        a card that plays only stereo at 48 kHz behind a plug, as a
        device's sound card is."""
        home = self.rig([]).path
        captured = os.path.join(home, "captured.wav")
        alsa_capture(home, captured, 2, 48000)
        errors = self.run_alert({"HOME": home, "PULSE_SERVER": "unix:/nonexistent/pulse"})
        peak, seconds = assert_heard(self, captured, BEEP)
        sys.stderr.write("\nheard on ALSA: peak %.4f of full scale, %.3f s; standard error of movra %r, "
                         "of the launcher %r\n" % ((peak, seconds) + errors))

    def session_bus(self, rig, env):
        """A session bus of the system's own configuration (its session.conf
        and service folders, /usr/share/dbus-1/services among them), run on
        the rig's faked sensor: what it starts takes its environment. Its
        output, and so that of what it starts, goes to the rig's files.
        Returns the running bus and its address."""
        bus = rig.spawn(rig.command(["dbus-daemon", "--session", "--nofork", "--print-address=1"]), env)

        def end():
            try:
                os.killpg(bus.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            bus.wait()
        self.addCleanup(end)

        def address():
            with open(rig.stdout_path) as f:
                line = f.readline()
            return line.strip() if line.endswith("\n") else None
        started = wait_for(lambda: address() or bus.poll() is not None, 30)
        self.assertTrue(started and bus.poll() is None, "the session bus started (status %s)" % bus.poll())
        return bus, address()

    def test_started_by_the_bus_for_the_launchers_call(self):
        """As the device's launcher starts it: the entry read from the
        launcher's folder, the service that it names called once, as the
        launcher calls (top_application, auto-start, no reply expected, no
        argument), with movra not running, on a session bus of the system's
        own configuration, which starts the installed movra from the
        installed service file. The call is handled after the watch and
        logged; the beep is heard and the window shown; a second call, with
        RESTORE, brings the window to the front and is logged; the button
        ends movra with status 0, and the bus's standard error, which movra
        and its launcher share, holds none but the bus's own lines."""
        entry, service = launcher_entry()
        desktop = self.desktop(bus=False)
        home = self.rig([]).path
        captured = os.path.join(home, "captured.wav")
        alsa_capture(home, captured, 2, 48000)
        rig = self.rig(["0 0 0", "0 0 3000"])
        rig.hold(1)
        widget_log = os.path.join(rig.path, "widgets.log")
        # The launcher's output, which it would share with movra, is
        # recorded apart.
        env = rig.preload_env(dict(desktop.env(), HOME=home, PULSE_SERVER="unix:/nonexistent/pulse",
                                   GTK_MODULES=WIDGETTREE, MOVRA_WIDGET_LOG=widget_log, NO_AT_BRIDGE="1",
                                   G_DEBUG="fatal-criticals", PATH=self.recorder(rig)))
        # The bus gives what it starts an address of its own.
        del env["DBUS_SESSION_BUS_ADDRESS"]
        bus, desktop.bus_address = self.session_bus(rig, env)
        # qemu-user refuses to make a process a subreaper (EINVAL): in an
        # emulated testbed movra's status cannot be taken here.
        libc = ctypes.CDLL(None, use_errno=True)
        reaper = libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
        refused = None if reaper else os.strerror(ctypes.get_errno())
        if reaper:
            self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        self.assertFalse(desktop.has_owner(service), "movra is not running before the call")

        own = "dbus-daemon[%d]: " % desktop.owner_pid("org.freedesktop.DBus")

        def bus_lines():
            with open(rig.stderr_path) as f:
                return [line.rsplit("] ", 1)[-1] for line in f.read().splitlines() if line.startswith(own)]

        def start_failed():
            return [line for line in bus_lines() if service in line and "failed" in line.lower()]

        def not_started(what):
            return ("%s, for the launcher's call of top_application on %s (the X-Osso-Service of %s); the bus "
                    "said: %r; the service files: %s" % (what, service, entry, bus_lines(), service_files(service)))
        activatable = desktop.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.ListActivatableNames").stdout
        self.assertIn("'%s'" % service, activatable, not_started("the bus can start nothing"))
        # The launcher's call: no reply expected, so the bus says nothing
        # to the caller when the start fails, and nothing answers it when
        # movra runs. The start is judged by what follows.
        self.launcher_call(desktop, timeout=120)
        wait_for(lambda: rig.held(1) or start_failed(), 300)
        self.assertTrue(rig.held(1), not_started("the bus did not start movra, or its watch never came to the "
                                                 "first sample"))
        pid = desktop.owner_pid(service)
        with open("/proc/%d/maps" % pid) as f:
            self.assertIn(" %s\n" % MOVRA_BIN, f.read(), "the owner of %s runs %s" % (service, MOVRA_BIN))
        with open("/proc/%d/environ" % pid, "rb") as f:
            self.assertIn(b"DBUS_STARTER_BUS_TYPE=session", f.read().split(b"\0"), "the bus started it")
        if reaper:
            self.assertTrue(wait_for(lambda: parent_of(pid) == os.getpid(), 30), "the bus left movra to the test")
        comm = os.path.basename(MOVRA_BIN)
        ended = []

        def end():
            if not ended and running(pid, comm):
                os.kill(pid, signal.SIGKILL)
                if reaper:
                    os.waitpid(pid, 0)
        self.addCleanup(end)
        def output():
            with open(rig.stdout_path) as f:
                return f.read().split("\n", 1)[1]
        self.assertEqual(output(), "", "nothing handled during the watch")
        rig.release(1)

        entries = wait_for(lambda: window_entries(widget_log), 60)
        self.assertTrue(entries, "the window was mapped")
        xid = entries[0]["xid"]
        logged = "dbus: %s, top_application\n" % service
        self.assertTrue(wait_for(lambda: output() == "x 0  y 0  z 300 \n" + logged, 60),
                        "the call handled after the watch: %r" % output())
        # Woken again, as the launcher wakes an application: RESTORE brings
        # the window in front of one that covers it.
        cover = desktop.cover(xid)
        self.launcher_call(desktop, "string:RESTORE", timeout=120)
        self.assertTrue(wait_for(lambda: output() == "x 0  y 0  z 300 \n" + logged * 2, 60),
                        "RESTORE handled: %r" % output())
        self.assertTrue(wait_for(lambda: self.above(desktop, xid, cover), 30), "RESTORE brings the window to the front")
        desktop.destroy(cover)
        desktop.click(xid)
        if reaper:
            ended.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        else:
            self.assertTrue(wait_for(lambda: not running(pid, comm), 60), "movra ended on the button")
            ended.append("not taken: the system refused to make the test a subreaper (%s), as qemu-user does; "
                         "the emulated machines (scripts/device) take it" % refused)
        with self.subTest("movra's status"):
            if not reaper:
                self.skipTest("movra's status " + ended[0])
            self.assertEqual(ended[0], 0, "movra's status on the button")
        os.killpg(bus.pid, signal.SIGTERM)
        bus.wait(30)
        self.assertEqual(output(), "x 0  y 0  z 300 \n" + logged * 2)
        with open(rig.stderr_path) as f:
            lines = f.read().splitlines()
        self.assertIn("Successfully activated service '%s'" % service,
                      [line.rsplit("] ", 1)[-1] for line in lines if line.startswith(own)], "\n".join(lines))
        self.assertEqual([line for line in lines if not line.startswith(own)], [], "movra's standard error")
        with open(self.played) as f:
            [played] = [json.loads(line) for line in f]
        self.assertEqual((played["status"], played["err"]), (0, ""), "the launcher's status and standard error")
        peak, seconds = assert_heard(self, captured, BEEP)
        sys.stderr.write("\nstarted by the bus for the launcher's call to %s (%s), RESTORE handled, status %s, "
                         "heard on ALSA: peak %.4f of full scale, %.3f s\n" % (service, entry, ended[0], peak, seconds))

    @unittest.skipUnless(os.environ.get("MOVRA_SOUND_SERVER"), "the sound-server test")
    def test_heard_through_a_sound_server(self):
        """A PulseAudio server with a null sink: the beep is heard on the
        sink's monitor."""
        home = self.rig([]).path
        socket = os.path.join(home, "pulse-native")
        captured = os.path.join(home, "captured.wav")
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, PULSE_SERVER="unix:" + socket)
        log = open(os.path.join(home, "pulseaudio.log"), "w")
        self.addCleanup(log.close)
        server = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "--log-target=stderr",
                                   "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                   "-L", "module-null-sink sink_name=heard format=s16le rate=22050 channels=1"],
                                  env=env, stdout=log, stderr=log)
        self.addCleanup(lambda: server.poll() is None and (server.terminate(), server.wait()))
        ready = wait_for(lambda: server.poll() is not None or subprocess.run(
            ["pactl", "info"], env=env, capture_output=True).returncode == 0, 60)
        if not ready or server.poll() is not None:
            with open(log.name) as f:
                self.fail("the PulseAudio server did not start:\n" + f.read())
        # Silence keeps the sink running, so that its monitor is recorded
        # steadily from before the beep until after it.
        silence = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", "--rate=22050",
                                    "--channels=1", "/dev/zero"], env=env)
        self.addCleanup(lambda: silence.poll() is None and silence.kill())
        record = subprocess.Popen(["parec", "--device=heard.monitor", "--format=s16le", "--rate=22050",
                                   "--channels=1", "--latency-msec=20", "--file-format=wav", captured], env=env)
        self.addCleanup(lambda: record.poll() is None and record.kill())
        self.assertTrue(wait_for(lambda: os.path.exists(captured) and os.path.getsize(captured) > 22050, 60),
                        "the monitor is being recorded")
        errors = self.run_alert({"HOME": home, "XDG_RUNTIME_DIR": home, "PULSE_SERVER": "unix:" + socket})
        time.sleep(0.5)  # what the server still holds reaches the monitor
        record.terminate()
        record.wait(30)
        peak, seconds = assert_heard(self, captured, BEEP)
        sys.stderr.write("\nheard through PulseAudio: peak %.4f of full scale, %.3f s; standard error of movra %r, "
                         "of the launcher %r\n" % ((peak, seconds) + errors))

    def test_installed_catalogue(self):
        locpath = make_locale("de_DE.UTF-8", "de_DE")
        make_locale("de_DE.ISO-8859-1", "de_DE", "ISO-8859-1")
        for locale in ("de_DE.UTF-8", "de_DE.ISO-8859-1"):
            with self.subTest(locale):
                desktop = self.desktop()
                app = self.app(desktop, ["0 0 0"] * 16, {"LC_ALL": locale, "LOCPATH": locpath})
                info = app.wait_mapped()
                self.assertEqual(info["children"][0]["label"], "kleine Änd...")
                desktop.send_delete(info["xid"])
                run = app.finish()
                self.assertEqual((run.returncode, run.stderr), (0, b""))
