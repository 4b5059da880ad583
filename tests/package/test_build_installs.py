# SPDX-License-Identifier: GPL-2.0-or-later
"""What is installed besides the program: the launcher entry where the
Hildon desktop and a freedesktop menu each find it once, the icons, the bus
service file and D-Bus activation, the manual page, the beep and the
gst-launch-0.10 stand-in.
"""
import array
import configparser
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import wave
import xml.etree.ElementTree as ET

from movratest.build import (ALERT_ARGS, ALERT_LAUNCHER, BINARY_DIR, BUS_INTERFACE, BUS_PATH, BUS_SERVICE, EMULATOR,
                             MOVRA_BIN, SENSOR_PATH, SENSORFEED, SLOWDOWN, SOURCE_DIR, WIDGETTREE, peer)
from movratest.cases import rows
from movratest.desktop import DesktopTestCase, window_entries
from movratest.sound import alsa_capture, assert_heard, sound_of, wav_samples
from movratest.waiting import wait_for

DATA = os.path.join(BINARY_DIR, "data")
STANDIN = os.path.join(SOURCE_DIR, "data", "gst-launch-0.10")
BEEP = os.path.join(DATA, "beep1.wav")


def read(path):
    with open(path) as f:
        return f.read()


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path)
    return parser


def launcher_entries(applications):
    """The entries that each launcher lists from an applications folder, by
    desktop-file id: a freedesktop menu reads the folder and those under it,
    naming a file of a subfolder by its path with dashes; the Hildon grid
    reads hildon/ alone; the Debian folder of the device's distribution
    holds the top-level entries whose name is not in hildon/. An entry
    hidden by its keys (NoDisplay, Hidden, a menu it is not shown in) is
    listed by neither."""
    shown = {"freedesktop": [], "hildon": [], "debian": []}
    hildon = os.path.join(applications, "hildon")
    for folder, _, files in os.walk(applications):
        for name in sorted(f for f in files if f.endswith(".desktop")):
            path = os.path.join(folder, name)
            entry = desktop_entry(path)["Desktop Entry"]
            if (entry.get("Type") != "Application" or "OnlyShowIn" in entry or
                    "true" in (entry.get("NoDisplay"), entry.get("Hidden"))):
                continue
            shown["freedesktop"].append(os.path.relpath(path, applications).replace(os.sep, "-"))
            if folder == hildon:
                shown["hildon"].append(name)
            elif folder == applications and not os.path.exists(os.path.join(hildon, name)):
                shown["debian"].append(name)
    return shown


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is no PNG" % path)
    return struct.unpack(">II", head[16:24])


def man_text(path):
    """The manual page as man renders it, without overstrike."""
    page = subprocess.run(["man", "-l", "-Tutf8", path], capture_output=True, text=True,
                          env=dict(os.environ, MANWIDTH="80"))
    if page.returncode != 0 or page.stderr:
        raise AssertionError("man -l %s: %s" % (path, page.stderr))
    return re.sub(".\b", "", page.stdout)


def validate_metainfo(path):
    """appstreamcli's pedantic verdict on a metainfo file. movra has no
    homepage, so the file names none: a validator that warns of that is told
    it is no fault here, and one that does not check it (it refuses to be
    told of a check it lacks) validates the file as it is."""
    command = ["appstreamcli", "validate", "--pedantic", "--no-net", "--no-color"]
    check = subprocess.run(command + ["--override=url-homepage-missing=info", path], capture_output=True,
                           text=True)
    if "'url-homepage-missing' is not recognized" in check.stderr:
        check = subprocess.run(command + [path], capture_output=True, text=True)
    return check


class Files(DesktopTestCase):
    def test_launcher_entry_and_metainfo(self):
        path = os.path.join(DATA, BUS_SERVICE + ".desktop")
        check = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout), (0, ""), check.stderr)
        entry = desktop_entry(path)["Desktop Entry"]
        self.assertEqual(entry["Exec"], "movra")
        self.assertEqual(entry["X-Osso-Service"], BUS_SERVICE)

        metainfo = os.path.join(DATA, BUS_SERVICE + ".metainfo.xml")
        check = validate_metainfo(metainfo)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertNotIn("W:", check.stdout)
        component = ET.parse(metainfo).getroot()
        self.assertEqual(component.findtext("id"), BUS_SERVICE)
        self.assertEqual(component.findtext("launchable"), "hildon-%s.desktop" % BUS_SERVICE,
                         "the component is the launcher entry's, by its desktop-file id")

    def test_manual_page_renders(self):
        text = " ".join(man_text(os.path.join(DATA, "movra.1")).split())
        for wanted in ("EXIT STATUS", BUS_SERVICE, SENSOR_PATH,
                       "top_application", " ".join([ALERT_LAUNCHER] + ALERT_ARGS[:2])):
            self.assertIn(wanted, text)

    def test_beep(self):
        with wave.open(BEEP) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth()), (2, 2))
            seconds = w.getnframes() / w.getframerate()
            frames = array.array("h", w.readframes(w.getnframes()))
        self.assertTrue(0.1 <= seconds <= 1.0, seconds)
        # Two channels for a card that plays only stereo, one sound on both.
        self.assertEqual(frames[0::2], frames[1::2])
        self.assertGreater(max(frames), 0)


class Staged(DesktopTestCase):
    """An install as the README gives it, staged with DESTDIR: the files
    that name installed paths name the places the files really went."""

    def test_installed_paths_are_right(self):
        prefix = cmake_cache("CMAKE_INSTALL_PREFIX")
        stage = self.rig([]).path + "/stage"
        run = subprocess.run(["cmake", "--install", BINARY_DIR], env=dict(os.environ, DESTDIR=stage),
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        service = desktop_entry(os.path.join(stage + prefix, "share/dbus-1/services",
                                             BUS_SERVICE + ".service"))["D-BUS Service"]
        self.assertEqual(service["Name"], BUS_SERVICE)
        self.assertTrue(service["Exec"].startswith("/"))
        self.assertTrue(os.access(stage + service["Exec"], os.X_OK), "Exec names the installed movra")
        text = man_text(os.path.join(stage + prefix, "share/man/man1/movra.1"))
        beep = os.path.join(prefix, "share/movra/beep1.wav")
        self.assertIn(beep, text)
        self.assertTrue(os.path.isfile(stage + beep), "the manual names the installed beep")
        for lang in ("de", "fi"):
            mo = os.path.join(stage + prefix, "share/locale", lang, "LC_MESSAGES/movra.mo")
            self.assertTrue(os.path.isfile(mo), mo)

        # The launcher entry: one in the Hildon grid, one in a freedesktop
        # menu, none in the device's Debian folder; the metainfo names it.
        applications = os.path.join(stage + prefix, "share/applications")
        self.assertEqual(launcher_entries(applications),
                         {"freedesktop": ["hildon-%s.desktop" % BUS_SERVICE], "hildon": [BUS_SERVICE + ".desktop"],
                          "debian": []})
        entry = os.path.join(applications, "hildon", BUS_SERVICE + ".desktop")
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))
        self.assertEqual(desktop_entry(entry)["Desktop Entry"]["X-Osso-Service"], BUS_SERVICE)
        metainfo = ET.parse(os.path.join(stage + prefix, "share/metainfo", BUS_SERVICE + ".metainfo.xml"))
        self.assertEqual(metainfo.getroot().findtext("launchable"), launcher_entries(applications)["freedesktop"][0])

        # The icons: the PNGs are the sizes their folders say, the 64 px one
        # the grid draws among them, beside the SVG.
        icons = os.path.join(stage + prefix, "share/icons/hicolor")
        self.assertEqual(sorted(os.listdir(icons)), ["48x48", "64x64", "scalable"])
        for size in (48, 64):
            self.assertEqual(png_size(os.path.join(icons, "%dx%d/apps/movra.png" % (size, size))), (size, size))
        ET.parse(os.path.join(icons, "scalable/apps/movra.svg"))

    def test_another_prefix_at_install_time_is_refused(self):
        stage = self.rig([]).path + "/stage"
        run = subprocess.run(["cmake", "--install", BINARY_DIR, "--prefix", "/opt/elsewhere"],
                             env=dict(os.environ, DESTDIR=stage), capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("cannot be installed into /opt/elsewhere", " ".join(run.stderr.split()))
        self.assertFalse(os.path.exists(stage), "nothing is installed")


def cmake_cache(name):
    with open(os.path.join(BINARY_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("%s is not in the cache" % name)


class Standin(DesktopTestCase):
    @rows([
        ("a card of one or two channels at any rate", None, None),
        # The emulated device's HDA and USB cards behind ALSA's default
        # device: a mono stream there made the launcher print a critical.
        ("a stereo card at 48 kHz", 2, 48000),
        ("a stereo card at 22.05 kHz", 2, 22050),
        ("a mono card at 8 kHz", 1, 8000),
        ("a four-channel card at 44.1 kHz", 4, 44100),
        ("a six-channel card at 96 kHz", 6, 96000),
    ])
    def test_plays_the_beep_on_the_audio_device(self, channels, rate):
        """With the real gst-launch-1.0 and no sound server: the beep is
        played to the end of the stream, whole and at its pitch, on an
        ALSA device of whatever channels and rate its card plays, and the
        launcher says nothing on standard error."""
        if EMULATOR:
            self.skipTest("the stand-in and the machine's launcher run natively: the native trees test them")
        home = self.rig([]).path
        captured = os.path.join(home, "captured.wav")
        alsa_capture(home, captured, channels, rate)
        play = subprocess.run([STANDIN, "filesrc", "location=" + BEEP, "!", "decodebin", "!",
                               "autoaudiosink"], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, HOME=home, PULSE_SERVER="unix:/nonexistent"))
        self.assertEqual(play.returncode, 0, play.stdout + play.stderr)
        self.assertIn('Got EOS from element "pipeline0"', play.stdout)
        self.assertEqual(play.stderr, "")
        assert_heard(self, captured, BEEP)
        card_channels, card_rate = wav_samples(captured)[1:3]
        self.assertEqual((card_channels, card_rate), (channels or 2, rate or 22050), "the card was given")

    def test_a_card_it_cannot_play_on_fails_the_launcher(self):
        """A card that plays only other channels or rates with no plug in
        front, as no default device is: the program's pipeline converts
        nothing, so the launcher fails with its error on standard error,
        and nothing reaches the card."""
        if EMULATOR:
            self.skipTest("the stand-in and the machine's launcher run natively: the native trees test them")
        home = self.rig([]).path
        captured = os.path.join(home, "captured.wav")
        alsa_capture(home, captured, 2, 48000, plug=False)
        play = subprocess.run([STANDIN, "filesrc", "location=" + BEEP, "!", "decodebin", "!",
                               "autoaudiosink"], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, HOME=home, PULSE_SERVER="unix:/nonexistent"))
        self.assertEqual(play.returncode, 1, play.stdout + play.stderr)
        self.assertIn("ERROR: pipeline doesn't want to preroll.", play.stderr)
        self.assertFalse(os.path.exists(captured) and sound_of(captured)[0] > 0, "nothing was played")

    def test_renames_elements_and_keeps_arguments(self):
        with tempfile.TemporaryDirectory() as tmp:
            fake = os.path.join(tmp, "launcher")
            with open(fake, "w") as f:
                f.write('#!/bin/sh\nfor a do printf "%s\\n" "$a"; done\n')
            os.chmod(fake, 0o755)
            args = ["-q", "filesrc", "location=/a b/c.wav", "!", "decodebin2", "!", "playbin2",
                    "ffmpegcolorspace", "decodebin", ""]
            run = subprocess.run([STANDIN] + args, capture_output=True, text=True,
                                 env=dict(os.environ, GST_LAUNCH_1_0=fake))
        self.assertEqual(run.stdout.split("\n")[:-1],
                         ["-q", "filesrc", "location=/a b/c.wav", "!", "decodebin", "!", "playbin",
                          "videoconvert", "decodebin", ""])

    def test_no_launcher(self):
        run = subprocess.run([STANDIN, "fakesrc"], capture_output=True, text=True,
                             env=dict(os.environ, GST_LAUNCH_1_0="/nonexistent/gst-launch-1.0"))
        self.assertEqual(run.returncode, 127)
        self.assertIn("gst-launch-1.0 not found", run.stderr)


BUSCALLS = peer("buscalls")
# What movra keeps of the calls that come while it claims its name, and
# what a call past that is told.
KEPT_CALLS = 64
KEPT_REFUSAL = ("org.freedesktop.DBus.Error.LimitsExceeded: %s keeps at most 64 calls, 1024 KiB in all and 8 "
                "with descriptors, while it waits for the session bus" % BUS_SERVICE)


class Activation(DesktopTestCase):
    def service_dir(self, rig):
        """A service folder whose file names the built service and starts
        the build's movra on the rig's faked sensor, noting each start.
        The start waits until open_gate(), so that calls can wait for it;
        movra's output and its status go to files of the folder."""
        services = tempfile.mkdtemp(prefix="movra-services-")
        self.addCleanup(shutil.rmtree, services)
        self.starts = os.path.join(services, "starts")
        self.gate = os.path.join(services, "gate")
        self.out, self.err, self.status = (os.path.join(services, name) for name in ("out", "err", "status"))
        launcher = os.path.join(services, "movra")
        # Under emulation the preload goes to the emulator (rig.command).
        preload = "" if EMULATOR else "LD_PRELOAD=%s " % SENSORFEED
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\necho started >>%s\nwhile [ ! -e %s ]; do sleep 0.01; done\n"
                    "%s%s >%s 2>%s\necho $? >%s\n"
                    % (self.starts, self.gate, preload, " ".join(rig.command([MOVRA_BIN])), self.out,
                       self.err, self.status))
        os.chmod(launcher, 0o755)
        service = desktop_entry(os.path.join(DATA, BUS_SERVICE + ".service"))["D-BUS Service"]
        with open(os.path.join(services, BUS_SERVICE + ".service"), "w") as f:
            f.write("[D-BUS Service]\nName=%s\nExec=%s\n" % (service["Name"], launcher))
        return services

    def open_gate(self):
        open(self.gate, "w").close()

    def started(self):
        if not os.path.exists(self.starts):
            return 0
        with open(self.starts) as f:
            return len(f.readlines())

    def activating_desktop(self, rig):
        """A desktop whose bus starts movra on the rig, its watch held at
        its first sample."""
        rig.hold(1)
        widget_log = os.path.join(rig.path, "widgets.log")
        # The bus hands its environment to what it starts.
        env = rig.env({"GTK_MODULES": WIDGETTREE, "MOVRA_WIDGET_LOG": widget_log, "NO_AT_BRIDGE": "1",
                       "G_DEBUG": "fatal-criticals"})
        self.widget_log = widget_log
        return self.desktop(service_dir=self.service_dir(rig), bus_env=env)

    def buscalls(self, desktop, method, count=1):
        """Starts calls that do not introspect first; returns the running
        client and the file its lines go to, once the bus has the calls."""
        out = os.path.join(tempfile.mkdtemp(prefix="movra-calls-"), "out")
        self.addCleanup(shutil.rmtree, os.path.dirname(out))
        with open(out, "w") as f:
            calls = subprocess.Popen(BUSCALLS + [BUS_SERVICE, BUS_PATH, BUS_INTERFACE, method, str(count)],
                                     env=desktop.client_env(), stdout=f, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: calls.poll() is None and calls.kill())
        self.assertTrue(wait_for(lambda: "queued %d\n" % count in read(out), 30), "the bus has the calls: %r"
                        % read(out))
        return calls, out

    def until_watching(self, rig):
        """Opens the start's gate and waits until movra's watch is held."""
        self.open_gate()
        if not wait_for(lambda: rig.held(1), 40):
            raise AssertionError("the watch never came to its first sample\n--- standard error:\n%s"
                                 % (read(self.err) if os.path.exists(self.err) else ""))

    def end_with_the_button(self, desktop):
        entries = wait_for(lambda: window_entries(self.widget_log), 20)
        self.assertTrue(entries, "the window was mapped")
        desktop.click(entries[0]["xid"])
        self.assertTrue(wait_for(lambda: os.path.exists(self.status) and read(self.status), 30), "movra ended")
        self.assertEqual(read(self.status), "0\n", "status 0 on the button")

    def test_the_calls_that_start_movra_answered_after_the_watch(self):
        """The call that makes the bus start movra, and two more that wait
        for the start: none is handled before the main loop runs, each is
        answered with a method return after the watch, in the order sent,
        and logged; one movra."""
        rig = self.rig(["0 0 0", "0 0 0", "0 0 3000"])
        desktop = self.activating_desktop(rig)
        first = subprocess.Popen(["dbus-send", "--session", "--print-reply", "--reply-timeout=%d" % (120000 * SLOWDOWN),
                                  "--dest=" + BUS_SERVICE, BUS_PATH, BUS_INTERFACE + ".top_application"],
                                 env=desktop.client_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        self.assertTrue(wait_for(lambda: self.started(), 30), "the call started movra")
        later = [self.buscalls(desktop, method) for method in ("second", "third")]
        self.until_watching(rig)
        self.assertTrue(desktop.has_owner(BUS_SERVICE), "the name is claimed")
        answered = [c.poll() is not None for c in [first] + [c for c, _ in later]]
        self.assertEqual(answered, [False] * 3, "answered during the watch: %r" % (
            [first.communicate()[1] if answered[0] else None] + [read(p) for _, p in later]))
        self.assertEqual((read(self.out), read(self.err)), ("", ""), "nothing handled during the watch")
        rig.release(1)

        out, err = first.communicate(timeout=60 * SLOWDOWN)
        self.assertEqual(first.returncode, 0, err)
        self.assertTrue(out.startswith("method return "), out)
        times = []
        for calls, path in later:
            self.assertEqual(calls.wait(60 * SLOWDOWN), 0, read(path))
            [line] = read(path).splitlines()[1:]
            self.assertRegex(line, r"^0 return \d+\.\d+$")
            times.append(float(line.split()[2]))
        [alert] = rig.read_alerts()
        self.assertLess(alert["end"], min(times), "answered after the watch and its alert")
        self.end_with_the_button(desktop)
        self.assertEqual(self.started(), 1, "one movra for the three")
        self.assertEqual(len(rig.read_opens()), 3, "one watch")
        # Each is answered as it is handled, in the order of the log.
        self.assertEqual(read(self.out), "x 0  y 0  z 0 \nx 0  y 0  z 300 \n" +
                         "".join("dbus: %s, %s\n" % (BUS_INTERFACE, m) for m in ("top_application", "second", "third")))
        self.assertEqual(read(self.err), "")

    def test_calls_past_what_is_kept_refused_at_once(self):
        """More calls wait for the start than movra keeps: those past the
        bound are refused at once, with LimitsExceeded naming it, and said
        once on standard error; the rest are answered after the watch, in
        order."""
        extra = 3
        rig = self.rig(["0 0 0", "0 0 0", "0 0 3000"])
        desktop = self.activating_desktop(rig)
        calls, path = self.buscalls(desktop, "call", KEPT_CALLS + extra)
        self.until_watching(rig)
        refused = ["%d error %s" % (n, KEPT_REFUSAL) for n in range(KEPT_CALLS, KEPT_CALLS + extra)]
        self.assertTrue(wait_for(lambda: read(path).splitlines()[1:] == refused, 30),
                        "refused during the watch: %r" % read(path))
        self.assertEqual(read(self.out), "", "nothing handled during the watch")
        rig.release(1)

        calls.wait(60 * SLOWDOWN)
        lines = read(path).splitlines()[1 + extra:]
        self.assertEqual([line.rsplit(" ", 1)[0] for line in lines], ["%d return" % n for n in range(KEPT_CALLS)],
                         "the kept calls answered in order")
        [alert] = rig.read_alerts()
        self.assertLess(alert["end"], float(lines[0].split()[2]), "answered after the watch")
        self.end_with_the_button(desktop)
        self.assertEqual(self.started(), 1)
        self.assertEqual(read(self.out), "x 0  y 0  z 0 \nx 0  y 0  z 300 \n" +
                         "".join("dbus: %s, call%d\n" % (BUS_INTERFACE, n) for n in range(KEPT_CALLS)))
        self.assertEqual(read(self.err), "osso: %s; the calls past that were refused\n"
                         % KEPT_REFUSAL.split(": ", 1)[1])

    def test_a_call_during_the_watch_starts_no_second_movra(self):
        desktop_rig = self.rig([])
        desktop = self.desktop(service_dir=self.service_dir(desktop_rig))
        app = self.app(desktop, ["0 0 0", "0 0 0", "0 0 0", "0 0 3000"])
        app.assert_eventually(lambda: app.rig.read_opens(), "the watch started", 20)
        call = desktop.start_call("top_application")
        out, err = call.communicate(timeout=60 * SLOWDOWN)
        self.assertEqual((call.returncode, out), (0, "()\n"), err)
        self.assertEqual(self.started(), 0, "the bus started nothing")
        info = app.wait_mapped()
        desktop.click(info["xid"])
        run = app.finish()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(run.alerts), 1, "one alert")
        self.assertTrue(run.stdout.decode().endswith("dbus: %s, top_application\n" % BUS_INTERFACE))
