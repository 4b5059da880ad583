# SPDX-License-Identifier: GPL-2.0-or-later
"""The real movra on a virtual X display and a private session bus, with
the sensor faked and the alert recorded: the window, its label, the ways
out, the bus calls, and the failures of start-up. How movra stands up
to what comes over the bus is in bus/test_app_bus.py.
"""
import ast
import os
import re
import signal
import subprocess
import time
import xml.etree.ElementTree as ET

from movratest.build import (ALERT_ARGS, BINARY_DIR, BUS_INTERFACE, BUS_PATH, BUS_SERVICE, EMULATOR, SENSOR_PATH,
                             TESTS_DIR)
from movratest.desktop import DesktopTestCase, assert_idle, stdout_text
from movratest.locales import make_locale
from movratest.proc import open_files
from movratest.rig import MISSING, MOVES
from movratest.waiting import wait_for

STILL = ["0 0 0"] * 16                    # no movement: 15 seconds
TIME_TEXT = re.compile(r"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       r"[ 123]\d \d\d:\d\d:\d\d \d{4}\n$")


def with_catalogues():
    """A command prefix that runs a program in a private mount namespace
    that sees the built catalogues at /usr/share/locale, where the program
    looks for them; None when this machine allows no such namespace. A
    plain mount namespace needs CAP_SYS_ADMIN, which many containers do not
    give even to root; a user namespace mapping the caller to root does
    without it."""
    bind = ["sh", "-c", 'mount --bind "$0" /usr/share/locale && exec "$@"',
            os.path.join(BINARY_DIR, "locale")]
    plain = ["unshare", "--mount", "--propagation", "private"]
    for wrap in ([plain, plain + ["--map-root-user"]] if os.geteuid() == 0
                 else [plain + ["--map-root-user"]]):
        if subprocess.run(wrap + ["--"] + bind + ["true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return wrap + ["--"] + bind
    return None


def wrap_maps_user(wrap):
    """Whether the program runs as another user in a namespace of its own."""
    return wrap is not None and "--map-root-user" in wrap


class Window(DesktopTestCase):
    def test_window_after_the_watch_and_alert(self):
        desktop = self.desktop()
        app = self.app(desktop, MOVES, gst_delay=1.0)
        info = app.wait_mapped()
        self.assertEqual(info["type"], "HildonWindow")
        self.assertEqual(info["window_type"], "toplevel", "a managed window, not an override-redirect popup")
        self.assertIsNone(info["title"], "no title of its own")
        self.assertEqual(desktop.wm_names(info["xid"]), ("movra", "movra"),
                         "the toolkit's default title: the program's name")
        [button] = info["children"]
        self.assertEqual(button["type"], "GtkButton")
        self.assertRegex(button["label"], TIME_TEXT)
        self.assertEqual(button["label_text"], button["label"], "the line end stays in the label")
        self.assertFalse(button["use_underline"])
        self.assertFalse(button["label_use_underline"])
        self.assertFalse(button["label_use_markup"])

        held = open_files(desktop.owner_pid(BUS_SERVICE)).values()
        # The device's own folder and file, wherever umockdev's testbed has it.
        device_file = "/" + "/".join(SENSOR_PATH.split("/")[-2:])
        self.assertEqual([f for f in held if f.endswith(device_file)], [], "the sensor file is closed")

        run = app.end_with(info["xid"], stderr=b"")
        self.assertEqual(run.stdout, b"x 0  y 0  z 300 \n")
        self.assertEqual(len(run.opens), 2)
        [init] = app.events("init")
        self.assertLess(init["t"], run.opens[0], "the toolkit is up before the first read")
        [alert] = run.alerts
        self.assertEqual(alert["args"], ALERT_ARGS)
        self.assertGreater(info["t"], alert["end"], "the window comes after the alert")
        self.assertGreater(alert["start"], run.opens[-1])


    def test_an_idle_window_costs_no_cpu(self):
        """With the window up and nothing happening, the program sleeps:
        over a few seconds it uses no CPU time."""
        desktop = self.desktop()
        app = self.app(desktop, MOVES)
        info = app.wait_mapped()
        assert_idle(self, desktop, app, desktop.owner_pid(BUS_SERVICE), "with the window up")
        app.end_with(info["xid"], stderr=b"")


class Labels(DesktopTestCase):
    def test_label_texts(self):
        """The label under each locale, UTF-8 or not: the translation
        reaches the toolkit as UTF-8, and nothing is said on standard
        error."""
        wrap = with_catalogues()
        if wrap is None:
            # The README promises this test: in CI its absence is a failure.
            why = "neither unshare --mount nor unshare --map-root-user --mount works here"
            if os.environ.get("CI") == "true":
                self.fail(why + ", and CI must run this test")
            self.skipTest(why)
        locpath = make_locale("de_DE.UTF-8", "de_DE")
        make_locale("fi_FI.UTF-8", "fi_FI")
        make_locale("de_DE.ISO-8859-1", "de_DE", "ISO-8859-1")
        german = {"LC_ALL": "de_DE.ISO-8859-1", "LOCPATH": locpath}
        # (name, records, environment, the label)
        table = [
            ("untranslated", STILL, {"LC_ALL": "C.UTF-8"}, "small ch..."),
            ("German", STILL, {"LC_ALL": "de_DE.UTF-8", "LOCPATH": locpath}, "kleine Änd..."),
            ("Finnish", STILL, {"LC_ALL": "fi_FI.UTF-8", "LOCPATH": locpath}, "pieni muu..."),
            ("a language without a catalogue", STILL, {"LC_ALL": "C.UTF-8", "LANGUAGE": "sv"},
             "small ch..."),
            ("German in ISO-8859-1", STILL, german, "kleine Änd..."),
            ("a time in ISO-8859-1", MOVES, german, TIME_TEXT),
        ]
        # Side by side, each on a bus of its own: the name is one owner's.
        apps = []
        for name, records, env, label in table:
            desktop = self.desktop(anonymous=wrap_maps_user(wrap))
            apps.append((name, records, desktop, self.app(desktop, records, env, wrap=wrap), label))
        for name, records, desktop, app, label in apps:
            with self.subTest(name):
                info = app.wait_mapped()
                if records is MOVES:
                    self.assertRegex(info["children"][0]["label"], label)
                else:
                    self.assertEqual(info["children"][0]["label"], label)
                run = app.end_with(info["xid"], stderr=b"")
                if records is MOVES:
                    self.assertEqual(run.stdout, b"x 0  y 0  z 300 \n")
                    continue
                self.assertEqual(run.stdout, b"x 0  y 0  z 0 \n" * 15)
                self.assertEqual(run.alerts, [])
                self.assertGreater(info["t"], run.opens[-1] + 1.0, "after the last pause")


class Ending(DesktopTestCase):
    def test_each_way_out_ends_with_status_0(self):
        desktop = self.desktop()
        # (name, action, what the toolkit says on standard error)
        table = [("the button", desktop.click, r"\A\Z"),
                 ("closing the window", desktop.send_delete, r"\A\Z"),
                 ("destroying the window", desktop.destroy,
                  r"\A\n\(movra:\d+\): Gdk-WARNING \*\*: [\d:.]+: GdkWindow 0x[0-9a-f]+ unexpectedly destroyed\n\Z")]
        for name, act, stderr in table:
            with self.subTest(name):
                app = self.app(desktop, MOVES)
                info = app.wait_mapped()
                run = app.end_with(info["xid"], act, timeout=10)
                self.assertRegex(run.stderr.decode(), stderr)
                self.assertEqual(run.stdout, b"x 0  y 0  z 300 \n")


class NoBus(DesktopTestCase):
    def test_no_session_bus(self):
        desktop = self.desktop(bus=False)
        app = self.app(desktop, MOVES)
        run = app.finish()
        self.assertEqual(run.stderr, b"osso_initialize failed.\n")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.opens, [], "the sensor is never read")
        self.assertEqual(run.alerts, [])
        self.assertEqual(app.maps(), [])


class BusCalls(DesktopTestCase):
    def above(self, desktop, upper, lower):
        stack = desktop.stacking()
        return stack.index(upper) > stack.index(lower)

    def test_top_application_and_other_methods(self):
        desktop = self.desktop()
        app = self.app(desktop, MOVES)
        xid = app.wait_mapped()["xid"]

        cover = desktop.cover(xid)
        self.assertTrue(self.above(desktop, cover, xid))
        call = desktop.call("top_application")
        self.assertEqual((call.returncode, call.stdout, call.stderr), (0, "()\n", ""))
        self.assertTrue(wait_for(lambda: self.above(desktop, xid, cover), 5),
                        "the window comes in front of the one that covered it")
        # Presenting a window raises it twice, with a question to the X
        # server in between, so the second raise can still wait in the
        # toolkit's buffer when the first is seen. The buffer goes out
        # before the main loop takes its next call: once another call is
        # answered, nothing of the first one's is left to come.
        self.assertEqual(desktop.call("ignored").returncode, 0)

        others = ["TOP_APPLICATION", "Top_application", "top_applicationX", "top_application_",
                  "top_app", "top"]
        cover = desktop.cover(xid)
        for method in others:
            with self.subTest(method):
                call = desktop.call(method)
                self.assertEqual((call.returncode, call.stdout), (0, "()\n"), call.stderr)
        call = desktop.call("other_method_with_arguments", "42", "'text'", "true", "2.5")
        self.assertEqual((call.returncode, call.stdout), (0, "()\n"), call.stderr)
        # A raise that any of them asked for has gone out once a later call
        # is answered.
        self.assertEqual(desktop.call("ignored").returncode, 0)
        desktop.xdisplay.sync()
        self.assertTrue(self.above(desktop, cover, xid), "other names change nothing")

        # Another interface on the same object is not the application's:
        # the answer names it, and the handler never sees the call.
        call = desktop.call("top_application", interface="org.example.Other")
        self.assertNotEqual(call.returncode, 0)
        self.assertIn("UnknownInterface", call.stderr)
        self.assertIn("org.example.Other", call.stderr)

        desktop.destroy(cover)
        run = app.end_with(xid)
        logged = ["top_application", "ignored"] + others + ["other_method_with_arguments", "ignored"]
        self.assertEqual(run.stdout.decode(), "x 0  y 0  z 300 \n" +
                         "".join("dbus: %s, %s\n" % (BUS_INTERFACE, m) for m in logged))


    def test_tools_find_the_object(self):
        """Introspection from "/" down to the application's object, which
        lists top_application beside the standard interfaces; busctl and
        gdbus find it there."""
        desktop = self.desktop()
        app = self.app(desktop, MOVES)
        xid = app.wait_mapped()["xid"]
        components = BUS_PATH.strip("/").split("/")
        for depth, child in enumerate(components):
            with self.subTest(depth=depth):
                node = introspect(desktop, "/" + "/".join(components[:depth]))
                self.assertEqual([n.get("name") for n in node.findall("node")], [child])
        # A path that is only a text prefix of the object's has no node.
        for depth in range(1, len(components) + 1):
            prefix = "/" + "/".join(components[:depth])[:-1]
            with self.subTest(prefix=prefix):
                self.assertEqual(introspect(desktop, prefix).findall("node"), [], "a made-up child node")
        node = introspect(desktop, BUS_PATH)
        interfaces = {i.get("name"): [m.get("name") for m in i.findall("method")]
                      for i in node.findall("interface")}
        self.assertEqual(interfaces[BUS_INTERFACE], ["top_application"])
        self.assertIn("Introspect", interfaces["org.freedesktop.DBus.Introspectable"])
        self.assertIn("Ping", interfaces["org.freedesktop.DBus.Peer"])
        ping = desktop.gdbus(BUS_SERVICE, BUS_PATH, "org.freedesktop.DBus.Peer.Ping")
        self.assertEqual((ping.returncode, ping.stdout), (0, "()\n"), ping.stderr)

        env = dict(os.environ, **desktop.env())
        tree = subprocess.run(["busctl", "--address=" + desktop.bus_address, "--list", "tree",
                               BUS_SERVICE], env=env, capture_output=True, text=True, timeout=30)
        self.assertIn(BUS_PATH, tree.stdout.split(), tree.stderr)
        members = subprocess.run(["busctl", "--address=" + desktop.bus_address, "introspect",
                                  BUS_SERVICE, BUS_PATH, BUS_INTERFACE], env=env, capture_output=True,
                                 text=True, timeout=30)
        self.assertIn(".top_application", members.stdout, members.stderr)
        recursive = subprocess.run(["gdbus", "introspect", "--session", "--dest", BUS_SERVICE,
                                    "--object-path", "/", "--recurse"], env=env, capture_output=True,
                                   text=True, timeout=30)
        self.assertIn("interface %s {" % BUS_INTERFACE, recursive.stdout, recursive.stderr)
        self.assertIn("top_application();", recursive.stdout)

        run = app.end_with(xid)
        self.assertEqual(run.stdout, b"x 0  y 0  z 300 \n", "introspection is not the handler's")


def introspect(desktop, path):
    call = desktop.gdbus(BUS_SERVICE, path, "org.freedesktop.DBus.Introspectable.Introspect")
    if call.returncode != 0:
        raise AssertionError("Introspect %s: %s" % (path, call.stderr))
    return ET.fromstring(ast.literal_eval(call.stdout)[0])


# RequestName's flags and the answer for a name that stays with its owner.
NAME_REPLACE_EXISTING, NAME_DO_NOT_QUEUE, NAME_EXISTS = 2, 4, 3


class SecondInstance(DesktopTestCase):
    def test_second_movra_on_the_same_bus(self):
        desktop = self.desktop()
        first = self.app(desktop, MOVES)
        xid = first.wait_mapped()["xid"]

        # Held from its start, before the movement's read, so that it is
        # watching while the bus is asked who waits for the name.
        second = self.start_held(desktop, MOVES, 1)
        queued = desktop.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.ListQueuedOwners", BUS_SERVICE)
        self.assertEqual(len(re.findall(r"':\d+\.\d+'", queued.stdout)), 1,
                         "the second one does not wait in the name's queue: %s" % queued.stdout)
        second.rig.release(1)
        run = second.finish()
        self.assertEqual(run.stderr, b"osso_rpc_set_cb_f failed: -1.\n")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"x 0  y 0  z 300 \n", "after its watch")
        self.assertEqual(len(run.alerts), 1)
        self.assertEqual(second.events("show"), [], "no window, not even asked for")
        self.assertEqual(len(first.events("show")), 1)

        # The name is the first one's alone: nobody can take it over.
        pid = desktop.owner_pid(BUS_SERVICE)
        takeover = desktop.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.RequestName", BUS_SERVICE,
                                 str(NAME_REPLACE_EXISTING | NAME_DO_NOT_QUEUE))
        self.assertEqual(takeover.stdout, "(uint32 %d,)\n" % NAME_EXISTS, takeover.stderr)
        self.assertEqual(desktop.owner_pid(BUS_SERVICE), pid)

        call = desktop.call("top_application")
        self.assertEqual(call.returncode, 0, "the first one still answers")
        first.end_with(xid)


class BusGone(DesktopTestCase):
    def test_bus_gone_during_the_watch(self):
        desktop = self.desktop()
        app = self.app(desktop, STILL)
        app.assert_eventually(lambda: app.rig.read_opens(), "the watch started", 20)
        desktop.bus.kill()
        run = app.finish(40)
        self.assertEqual(run.returncode, 1, "ended by its own exit, not by a signal")
        self.assertEqual(run.stderr, b"osso_rpc_set_cb_f failed: -1.\n")
        self.assertEqual(run.stdout, b"x 0  y 0  z 0 \n" * 15)
        self.assertEqual(app.maps(), [])

    def test_bus_gone_with_the_window_up(self):
        """The bus killed under the window: one line on standard error, no
        CPU time spent on the closed connection, and the window and its
        button still work."""
        desktop = self.desktop()
        app = self.app(desktop, MOVES)
        info = app.wait_mapped()
        pid = desktop.owner_pid(BUS_SERVICE)
        desktop.bus.kill()
        line = b"osso: the session bus connection closed\n"
        app.assert_eventually(lambda: open(app.rig.stderr_path, "rb").read() == line, "the line on standard error")
        assert_idle(self, None, app, pid, "after the bus went away")
        run = app.end_with(info["xid"], stderr=line)
        self.assertEqual(run.stdout, b"x 0  y 0  z 300 \n")


class Faults(DesktopTestCase):
    def test_sensor_faults_through_the_whole_program(self):
        """The file vanishes and comes back, turns to garbage, holds one or
        two numbers: each shows in the trace, and the program goes on."""
        records = ["100 100 100", "100 100 100", MISSING, "100 100 100", "garbage\n", "12",
                   "12 34", "\x00\xff\x10", "", "100 100 3000"]
        desktop = self.desktop()
        app = self.app(desktop, records)
        info = app.wait_mapped()
        self.assertRegex(info["children"][0]["label"], TIME_TEXT)
        run = app.end_with(info["xid"], desktop.send_delete)
        self.assertEqual(run.stdout.decode(),
                         "x 100  y 100  z 100 \n"
                         "voraccel, cannot open for readingx 100  y 100  z 100 \n"
                         "x 100  y 100  z 100 \n"
                         "voraccel, cannot read informationx 100  y 100  z 100 \n"
                         "voraccel, cannot read informationx 12  y 100  z 100 \n"
                         "voraccel, cannot read informationx 12  y 34  z 100 \n"
                         "voraccel, cannot read informationx 12  y 34  z 100 \n"
                         "voraccel, cannot read informationx 12  y 34  z 100 \n"
                         "x 100  y 100  z 390 \n")
        self.assertEqual(len(run.alerts), 1)

    def test_signals_during_the_watch(self):
        """SIGTERM and SIGINT during the watch end the process at once."""
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                desktop = self.desktop()
                app = self.app(desktop, STILL)
                app.assert_eventually(lambda: len(app.rig.read_opens()) >= 2, "the watch started", 20)
                # umockdev-run starts movra as its child; qemu-user runs it
                # in its own process.
                pid = app.proc.pid if EMULATOR else int(subprocess.run(
                    ["pgrep", "-f", "-P", str(app.proc.pid), "movra"], capture_output=True,
                    text=True).stdout.split()[0])
                sent = time.monotonic()
                os.kill(pid, sig)
                run = app.finish(10)
                self.assertLess(time.monotonic() - sent, 5.0, "nothing hangs")
                self.assertNotEqual(run.returncode, 0)
                self.assertEqual(app.maps(), [])
                self.assertLess(len(run.opens), 16)
                self.assertFalse(desktop.has_owner(BUS_SERVICE))


class Output(DesktopTestCase):
    def test_lines_reach_a_file_as_they_are_printed(self):
        """With standard output in a file: the trace is there while the
        watch runs, a call's line once it is answered, and after SIGTERM
        everything printed, byte for byte."""
        desktop = self.desktop()
        app = self.start_held(desktop, ["0 0 0", MISSING, "0 0 0", "0 0 3000"], 3)
        trace = "voraccel, cannot open for readingx 0  y 0  z 0 \nx 0  y 0  z 0 \n"
        self.assertTrue(wait_for(lambda: stdout_text(app) == trace, 30),
                        "the trace while the watch runs: %r" % stdout_text(app))
        app.rig.release(3)
        app.wait_mapped()
        call = desktop.call("top_application")
        self.assertEqual(call.returncode, 0, call.stderr)
        trace += "x 0  y 0  z 300 \ndbus: %s, top_application\n" % BUS_INTERFACE
        self.assertTrue(wait_for(lambda: stdout_text(app) == trace, 1.0),
                        "the call's line within a second: %r" % stdout_text(app))
        os.kill(desktop.owner_pid(BUS_SERVICE), signal.SIGTERM)
        run = app.finish()
        self.assertEqual(run.stdout.decode(), trace)


class Memcheck(DesktopTestCase):
    def test_full_run_under_memcheck(self):
        """A movement, the window, bus calls and the button under valgrind:
        no error, and no definite leak outside the suppressed toolkit
        caches (tests/fixtures/valgrind.supp)."""
        if os.environ.get("MOVRA_SANITIZED"):
            self.skipTest("valgrind does not run sanitized programs")
        if EMULATOR:
            self.skipTest("valgrind instruments the machine's own code, not a target program "
                          "that qemu-user translates as it runs")
        xml = os.path.join(self.rig([]).path, "memcheck.xml")
        tool = ["valgrind", "--xml=yes", "--xml-file=" + xml, "--leak-check=full",
                "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite", "--num-callers=40",
                "--suppressions=" + os.path.join(TESTS_DIR, "fixtures", "valgrind.supp")]
        desktop = self.desktop()
        app = self.app(desktop, ["0 0 0", "0 100 0", "0 3000 0"], tool=tool)
        info = app.wait_mapped(120)
        for method in ("top_application", "something_else", "top_application"):
            self.assertEqual(desktop.call(method).returncode, 0)
        run = app.end_with(info["xid"], timeout=120)
        self.assertEqual(run.stdout.decode().count("dbus: "), 3)
        errors = []
        for error in ET.parse(xml).getroot().iter("error"):
            frames = ["%s %s:%s" % (f.findtext("fn"), f.findtext("file") or f.findtext("obj"),
                                    f.findtext("line") or "") for f in error.iter("frame")]
            errors.append("%s: %s\n    %s" % (error.findtext("kind"),
                                               error.findtext("what") or error.findtext("xwhat/text"),
                                               "\n    ".join(frames[:12])))
        self.assertEqual(errors, [], "\n".join(errors))
