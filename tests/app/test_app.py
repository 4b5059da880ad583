# SPDX-License-Identifier: GPL-2.0-or-later
"""The real movra on a virtual X display and a private session bus, with
the sensor faked and the alert recorded: the window, its label, the ways
out, the bus calls, and the failures of start-up.
"""
import ast
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

from busrelay import BusRelay
from movratest import (ALERT_ARGS, BINARY_DIR, BUS_INTERFACE, BUS_PATH, BUS_SERVICE, EMULATOR,
                       MISSING, SLOWDOWN, STALL, DesktopTestCase, make_locale, open_files, rows, rss_kib, status_kib,
                       wait_for, wait_progressing)

# The flood client is built for the target too.
BUSFLOOD = EMULATOR + [os.environ.get("MOVRA_BUSFLOOD", "")]

MOVES = ["0 0 0", "0 0 3000"]            # movement at the first sample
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
        self.assertEqual([f for f in held if f.endswith("/3-001d/coord")], [], "the sensor file is closed")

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


def start_busflood(desktop, calls, clients, in_flight, stderr=subprocess.PIPE, arg_bytes=0):
    env = desktop.client_env()
    return subprocess.Popen(BUSFLOOD + [BUS_SERVICE, BUS_PATH, BUS_INTERFACE, str(calls), str(clients),
                                        str(in_flight), str(arg_bytes)],
                            env=env, stdout=subprocess.PIPE, stderr=stderr, text=True)


# The method names the flood client cycles through (tests/busflood.c).
FLOOD_METHODS = ["top_application", "TOP_APPLICATION", "top_applicationX", "top_app", "flood"]

class EarlyCalls(DesktopTestCase):
    """Calls made during the watch find the running instance, wait, and are
    answered once the main loop runs."""

    def release_and_finish(self, desktop, app, call):
        """Ends the watch held at record 2: the held call is answered, the
        window comes, the button ends the program with status 0."""
        app.rig.release(2)
        out, err = call.communicate(timeout=60 * SLOWDOWN)
        self.assertEqual((call.returncode, out), (0, "()\n"), err)
        info = app.wait_mapped()
        return app.end_with(info["xid"])

    def test_a_call_during_the_watch_is_answered_after_it(self):
        desktop = self.desktop()
        app = self.start_held(desktop, ["0 0 0", "0 0 0", "0 0 0", "0 0 3000"], 2)
        self.assertTrue(desktop.has_owner(BUS_SERVICE), "the name is claimed at once")
        call = desktop.start_call("top_application")
        self.assertFalse(wait_for(lambda: call.poll() is not None, 2), "not answered while the watch lasts")
        self.assertLess(len(app.rig.read_opens()), 3, "the watch is held")
        app.rig.release(2)
        self.assertTrue(wait_for(lambda: call.poll() is not None, 30), "the call is answered")
        answered = time.monotonic()
        out, err = call.communicate()
        self.assertEqual((call.returncode, out), (0, "()\n"), err)
        info = app.wait_mapped()
        run = app.end_with(info["xid"])
        self.assertGreater(answered, run.alerts[0]["end"], "answered after the watch and its alert")
        self.assertEqual(run.stdout.decode(), "x 0  y 0  z 0 \n" * 2 + "x 0  y 0  z 300 \n"
                         "dbus: %s, top_application\n" % BUS_INTERFACE)

    def test_calls_wait_at_the_bus(self):
        """Large calls during the watch, many more than a launcher makes:
        they wait at the bus and cost the program nothing while the watch
        lasts, then every one is answered, in the order they were sent."""
        calls, size = 100, (256 << 10) if EMULATOR and os.environ.get("MOVRA_SANITIZED") else 1 << 20
        desktop = self.desktop()
        app = self.start_held(desktop, ["0 0 0", "0 0 0", "0 0 0", "0 0 3000"], 2)
        pid = desktop.owner_pid(BUS_SERVICE)
        before = status_kib(pid, "VmHWM")
        errors = os.path.join(app.rig.path, "flood.err")
        with open(errors, "w") as err:
            flood = start_busflood(desktop, calls, 1, calls, err, size)
        self.addCleanup(lambda: flood.poll() is None and flood.kill())
        self.assertTrue(wait_for(lambda: says(errors, "busflood: sent %d" % calls), 240), "all sent")
        grown = status_kib(pid, "VmHWM") - before
        sys.stderr.write("\npeak resident memory grew by %d KiB with %d calls of %d KiB waiting\n"
                         % (grown, calls, size >> 10))
        self.assertIsNone(flood.poll(), "not answered during the watch")
        with self.subTest("peak resident memory"):
            # AddressSanitizer's shadow and qemu-user's translations are
            # the process's memory too, and the translator grows as the
            # watch's code first runs, whether or not a call is read.
            if os.environ.get("MOVRA_SANITIZED"):
                self.skipTest("AddressSanitizer's own memory is the process's too")
            if EMULATOR:
                self.skipTest("qemu-user's own memory is the process's too")
            self.assertLessEqual(grown, 1024, "the calls are read while the watch lasts")
        app.rig.release(2)
        out, err = flood.communicate(timeout=120 * SLOWDOWN)
        self.assertEqual(out, "calls %d replies %d errors 0\n" % (calls, calls), err)
        run = app.end_with(app.wait_mapped()["xid"])
        self.assertEqual(run.stdout.decode().splitlines()[3:],
                         ["dbus: %s, %s" % (BUS_INTERFACE, FLOOD_METHODS[n % len(FLOOD_METHODS)])
                          for n in range(calls)], "every call, in order")

    def test_the_calls_of_a_caller_that_left(self):
        """A caller that leaves during the watch: its calls were with the
        bus, so they are read, logged and acted on after the watch, and a
        later caller is answered too."""
        desktop = self.desktop()
        app = self.start_held(desktop, ["0 0 0", "0 0 0", "0 0 0", "0 0 3000"], 2)
        clients = len(unique_names(desktop))
        errors = os.path.join(app.rig.path, "left.err")
        with open(errors, "w") as err:
            left = start_busflood(desktop, 10, 1, 10, err)
        self.addCleanup(lambda: left.poll() is None and left.kill())
        self.assertTrue(wait_for(lambda: says(errors, "busflood: sent 10"), 30), "all sent")
        left.kill()
        left.wait()
        self.assertTrue(wait_for(lambda: len(unique_names(desktop)) == clients, 20), "the bus saw it leave")
        call = desktop.start_call("top_application")
        run = self.release_and_finish(desktop, app, call)
        self.assertEqual(run.stdout.decode(), "x 0  y 0  z 0 \n" * 2 + "x 0  y 0  z 300 \n" +
                         "".join("dbus: %s, %s\n" % (BUS_INTERFACE, FLOOD_METHODS[n % len(FLOOD_METHODS)])
                                 for n in range(10)) +
                         "dbus: %s, top_application\n" % BUS_INTERFACE)


def says(path, text):
    with open(path) as f:
        return text in f.read()


def unique_names(desktop):
    """The clients on the bus, the one that asks included."""
    call = desktop.gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
    if call.returncode != 0:
        raise AssertionError("ListNames: %s" % call.stderr)
    return re.findall(r"':\d+\.\d+'", call.stdout)


class CloseUnderFlood(DesktopTestCase):
    def test_no_call_runs_after_the_close(self):
        """The window closed while three clients flood the program: each
        time it ends cleanly, with no call run on the destroyed window."""
        rounds = 4 if EMULATOR and os.environ.get("MOVRA_SANITIZED") else 8
        desktop = self.desktop()
        for n in range(rounds):
            with self.subTest(round=n):
                app = self.app(desktop, MOVES)
                info = app.wait_mapped()
                flood = start_busflood(desktop, 1000000, 3, 8, subprocess.DEVNULL)
                self.addCleanup(lambda f=flood: f.poll() is None and f.kill())
                # Well into the flood: its three clients' calls keep coming.
                app.assert_eventually(lambda: stdout_text(app).count("dbus: ") >= 100,
                                      "a hundred calls of the flood answered", 30)
                app.end_with(info["xid"], desktop.send_delete, timeout=60, stderr=b"")
                flood.kill()
                flood.communicate()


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


def stdout_text(app):
    with open(app.rig.stdout_path, "rb") as f:
        return f.read().decode()


class BusFlood(DesktopTestCase):
    # A sanitized program under emulation runs tens of times slower: a
    # tenth of the flood still sends every method through every path.
    CALLS = 1000 if EMULATOR and os.environ.get("MOVRA_SANITIZED") else 10000
    CLIENTS = 8
    METHODS = FLOOD_METHODS

    def flood(self, desktop):
        env = desktop.client_env()
        run = subprocess.run(BUSFLOOD + [BUS_SERVICE, BUS_PATH, BUS_INTERFACE,
                              str(self.CALLS), str(self.CLIENTS)], env=env, capture_output=True,
                             text=True, timeout=240 * SLOWDOWN)
        self.assertEqual(run.stdout, "calls %d replies %d errors 0\n" % (self.CALLS, self.CALLS),
                         run.stderr)

    def test_every_call_answered_and_logged_without_growth(self):
        desktop = self.desktop()
        app = self.app(desktop, ["0 0 0", "0 0 3000"])
        info = app.wait_mapped()
        pid = desktop.owner_pid(BUS_SERVICE)

        before = rss_kib(pid)
        self.flood(desktop)
        warm = rss_kib(pid)
        self.flood(desktop)
        grown = rss_kib(pid) - warm
        sys.stderr.write("\nresident memory: %d KiB, +%d KiB after the first flood, +%d KiB after the second\n"
                         % (before, warm - before, grown))
        # AddressSanitizer keeps freed memory in quarantine: no measure there.
        if not os.environ.get("MOVRA_SANITIZED"):
            self.assertLessEqual(grown, 256, "resident memory grew by %d KiB in the second flood" % grown)

        run = app.end_with(info["xid"], desktop.send_delete, timeout=60)
        lines = run.stdout.decode().split("\n")
        self.assertEqual(lines[0], "x 0  y 0  z 300 ")
        self.assertEqual(lines[-1], "")
        logged = lines[1:-1]
        self.assertEqual(len(logged), 2 * self.CALLS, "one log line per call")
        per_method = 2 * self.CALLS // len(self.METHODS)
        for method in self.METHODS:
            self.assertEqual(logged.count("dbus: %s, %s" % (BUS_INTERFACE, method)), per_method)



class Memcheck(DesktopTestCase):
    def test_full_run_under_memcheck(self):
        """A movement, the window, bus calls and the button under valgrind:
        no error, and no definite leak outside the suppressed toolkit
        caches (tests/valgrind.supp)."""
        if os.environ.get("MOVRA_SANITIZED"):
            self.skipTest("valgrind does not run sanitized programs")
        if EMULATOR:
            self.skipTest("valgrind instruments the machine's own code, not a target program "
                          "that qemu-user translates as it runs")
        xml = os.path.join(self.rig([]).path, "memcheck.xml")
        tool = ["valgrind", "--xml=yes", "--xml-file=" + xml, "--leak-check=full",
                "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite", "--num-callers=40",
                "--suppressions=" + os.path.join(os.path.dirname(__file__), "valgrind.supp")]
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


BUSFUZZ = EMULATOR + [os.environ.get("MOVRA_BUSFUZZ", "")]

def busfuzz(desktop, *args, timeout=120):
    env = desktop.client_env()
    return subprocess.run(BUSFUZZ + [str(a) for a in args], env=env, capture_output=True, text=True,
                          timeout=timeout * SLOWDOWN)


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def reachable(test, desktop):
    """A top_application call and a Ping, each answered: a call that the
    bus delivered to a connection nobody reads fails with NoReply."""
    for method in ("%s.top_application" % BUS_INTERFACE, "org.freedesktop.DBus.Peer.Ping"):
        call = desktop.gdbus(BUS_SERVICE, BUS_PATH, method, timeout=10)
        test.assertEqual(call.returncode, 0, "%s: %s" % (method, call.stderr))


def continue_process(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def movra_pid(app):
    """The program's own process: umockdev-run starts it as its child,
    qemu-user runs it in its own process."""
    if EMULATOR:
        return app.proc.pid
    return int(subprocess.run(["pgrep", "-P", str(app.proc.pid), "-x", "movra"], capture_output=True,
                              text=True).stdout.split()[0])


def assert_idle(test, desktop, app, pid, what, seconds=3.0, allowed=0.2):
    """Fails unless the process, left alone, uses at most `allowed` s of
    CPU time over `seconds`. With a desktop, a Ping is answered first: the
    bus's calls come after the toolkit's events and redraws, so the
    window has drawn itself by then."""
    if desktop:
        ping = desktop.gdbus(BUS_SERVICE, BUS_PATH, "org.freedesktop.DBus.Peer.Ping")
        test.assertEqual(ping.returncode, 0, ping.stderr)
    used = cpu_seconds(pid)
    time.sleep(seconds)   # the time over which the CPU is measured, not a wait for an event
    used = cpu_seconds(pid) - used
    sys.stderr.write("\n%s: %.2f s of CPU time in %.1f s\n" % (what, used, seconds))
    if used > allowed:
        raise AssertionError("%s, nothing happening: %.2f s of CPU time in %.1f s, more than %.2f s\n%s"
                             % (what, used, seconds, allowed, app.tails()))


def call_answered(test, call):
    """The started call's answer: an empty reply, not the error of a call
    that the bus delivered to a connection nobody reads (gdbus gives up on
    it after its 30 s)."""
    out, err = call.communicate(timeout=40 * SLOWDOWN)
    test.assertEqual((call.returncode, out), (0, "()\n"), err)


class HostilePeers(DesktopTestCase):
    """What other clients on the bus send cannot take movra off it, stop it,
    or make it keep memory."""

    def misread_then_call(self, desktop, app):
        """The message that GLib misreads, with descriptors, and a call
        right behind it."""
        sent = busfuzz(desktop, "misread", BUS_SERVICE, 8)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        return [desktop.start_call("top_application")]

    def storm(self, desktop, app):
        """That message 30 times, 100 ms apart, and calls all the while."""
        storm = subprocess.Popen(BUSFUZZ + ["storm", BUS_SERVICE, "30"], env=desktop.client_env(),
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: storm.poll() is None and storm.kill())
        calls = []
        while storm.poll() is None:
            calls.append(desktop.start_call("top_application"))
            time.sleep(0.2)
        self.assertEqual(storm.stdout.read(), "misread 30\n")
        return calls

    def squatter(self, desktop, app):
        """A client that keeps asking for the name, to replace its owner,
        while the misread message comes again and again."""
        squat = subprocess.Popen(BUSFUZZ + ["squat", BUS_SERVICE, "2"], env=desktop.client_env(),
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: squat.poll() is None and squat.kill())
        calls = self.storm(desktop, app)
        out, _ = squat.communicate(timeout=30 * SLOWDOWN)
        self.assertRegex(out, r"^asked [1-9]\d* owned 0\n$", "the name was never free")
        return calls

    def stall(self, desktop, app):
        """The bus stopped as the watch ends: the window comes while it is,
        and the call made before is answered once it goes on."""
        calls = [desktop.start_call("top_application")]
        bus = desktop.bus.proc.pid
        os.kill(bus, signal.SIGSTOP)
        self.addCleanup(lambda: os.kill(bus, signal.SIGCONT))
        app.rig.release(2)
        released = time.monotonic()
        app.wait_mapped()
        mapped = time.monotonic() - released
        sys.stderr.write("\nwith the bus stopped, the window %.2f s after the watch\n" % mapped)
        # The bus goes on only now: a registration that waited on it would
        # have given up, and there would be no window.
        os.kill(bus, signal.SIGCONT)
        return calls

    # (name, during the watch, what happens on the bus)
    @rows([("the misread message during the watch", True, misread_then_call),
           ("the misread message with the window up", False, misread_then_call),
           ("a storm of the misread message", False, storm),
           ("a squatter during the watch", True, squatter),
           ("a squatter with the window up", False, squatter),
           ("the bus stopped as the watch ends", True, stall)])
    def test_movra_stays_on_the_bus(self, watching, disturb):
        """Whatever peers send and however the bus stalls, movra keeps its
        name, answers every call, keeps no
        descriptor, says nothing on standard error and ends with status 0."""
        desktop = self.desktop()
        if watching:
            app = self.start_held(desktop, ["0 0 0", "0 0 0", "0 0 3000"], 2)
        else:
            app = self.app(desktop, ["0 0 0", "0 0 0", "0 0 3000"])
            app.wait_mapped()
        pid = desktop.owner_pid(BUS_SERVICE)
        before = descriptors(pid)
        calls = disturb(self, desktop, app)
        if watching and disturb is not HostilePeers.stall:
            app.rig.release(2)
        info = app.wait_mapped()
        for call in calls:
            call_answered(self, call)
        reachable(self, desktop)
        self.assertEqual(desktop.owner_pid(BUS_SERVICE), pid, "the name is movra's")
        self.assertLessEqual(descriptors(pid), before, "descriptors of the misread messages kept")
        run = app.end_with(info["xid"], stderr=b"")
        self.assertEqual(run.stdout.decode(), "x 0  y 0  z 0 \nx 0  y 0  z 300 \n" +
                         "dbus: %s, top_application\n" % BUS_INTERFACE * (len(calls) + 1))

    def test_a_name_lost_only_by_the_bus_word(self):
        """Another client's NameLost for movra's name, sent to movra, is no
        word of the bus: movra says nothing and keeps answering."""
        desktop = self.desktop()
        app = self.app(desktop, MOVES)
        info = app.wait_mapped()
        [unique] = re.findall(r"':\d+\.\d+'", desktop.bus_daemon("GetNameOwner", BUS_SERVICE))
        forged = subprocess.run(["gdbus", "emit", "--session", "--dest", unique.strip("'"), "--object-path",
                                 "/org/freedesktop/DBus", "--signal", "org.freedesktop.DBus.NameLost",
                                 BUS_SERVICE], env=desktop.client_env(), capture_output=True, text=True)
        self.assertEqual(forged.returncode, 0, forged.stderr)
        reachable(self, desktop)
        app.end_with(info["xid"], stderr=b"")

    def test_replies_only_from_the_bus(self):
        """A relay between movra and the bus answers each of movra's calls
        to the bus with a forged error ahead of the bus's own answer: movra
        takes the bus's, claims its name, and answers."""
        desktop = self.desktop()
        relay = BusRelay(desktop.bus_address)
        self.addCleanup(relay.close)
        app = self.app(desktop, MOVES, {"DBUS_SESSION_BUS_ADDRESS": relay.address})
        info = app.wait_mapped()
        self.assertGreaterEqual(relay.forged, 2, "Hello and RequestName, each forged")
        reachable(self, desktop)
        run = app.end_with(info["xid"], stderr=b"")
        self.assertEqual(run.stdout.decode(), "x 0  y 0  z 300 \ndbus: %s, top_application\n" % BUS_INTERFACE)

    def stopped_while_they_send(self, desktop, app, pid):
        """movra stopped while they send, so that all of it waits for it."""
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(continue_process, pid)
        return lambda: os.kill(pid, signal.SIGCONT)

    def slow_bus(self, desktop, app, pid):
        """A bus that takes none of movra's answers while it passes on every
        call: the answers cannot go out meanwhile."""
        app.relay.hold()
        delivered = app.relay.from_bus_messages

        def release():
            # The calls and the Ping, each read from the bus.
            self.assertTrue(wait_progressing(lambda: app.relay.from_bus_messages >= delivered + self.deaf_calls + 1,
                                             lambda: app.relay.from_bus_messages),
                            "the bus passed on %d messages, not all the calls, and no more for %g s"
                            % (app.relay.from_bus_messages - delivered, STALL))
            app.relay.release()
        return release

    # (name, movra behind a relay, how the calls come to wait)
    @rows([("movra stopped while they send", False, stopped_while_they_send),
           ("a bus slow to take the answers", True, slow_bus)])
    def test_deaf_callers(self, relayed, hold):
        """50 clients that send 1,000 calls each and never read their
        answers, every other call an Introspect, whose answer is larger
        than the call: a Ping behind them is answered, every call to the
        interface is logged, and movra's memory grows by at most 16 MiB and
        goes back within 5 s of their leaving, since it reads nothing while
        its answers wait to go out. How long the Ping waited is printed, not
        judged: it is the bus's work as much as movra's, and a busy
        machine's."""
        clients, calls = (10, 100) if EMULATOR and os.environ.get("MOVRA_SANITIZED") else (50, 1000)
        self.deaf_calls = clients * calls
        desktop = self.desktop()
        relay = BusRelay(desktop.bus_address) if relayed else None
        if relay:
            self.addCleanup(relay.close)
        app = self.app(desktop, MOVES, {"DBUS_SESSION_BUS_ADDRESS": relay.address} if relay else None)
        app.relay = relay
        info = app.wait_mapped()
        pid = movra_pid(app)
        before = rss_kib(pid)
        go_on = hold(self, desktop, app, pid)
        deaf = subprocess.Popen(BUSFUZZ + ["deaf", BUS_SERVICE, BUS_PATH, BUS_INTERFACE, str(clients), str(calls)],
                                env=desktop.client_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: deaf.poll() is None and deaf.kill())
        self.assertEqual(deaf.stdout.readline(), "sent %d\n" % (clients * calls))
        # The Ping waits behind every call, for as long as movra keeps
        # logging them: on a busy machine that takes what the CPU gives the
        # bus and movra, minutes on two loaded cores.
        ping = subprocess.Popen(desktop.gdbus_command(BUS_SERVICE, BUS_PATH, "org.freedesktop.DBus.Peer.Ping", [], 3600),
                                env=desktop.client_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: ping.poll() is None and ping.kill())
        self.assertTrue(wait_for(lambda: len(unique_names(desktop)) >= clients + 3, 60), "the Ping's caller is on")
        started, cpu, bus_cpu = time.monotonic(), cpu_seconds(pid), cpu_seconds(desktop.bus.proc.pid)
        go_on()
        answered = wait_progressing(lambda: ping.poll() is not None, lambda: os.path.getsize(app.rig.stdout_path))
        waited = time.monotonic() - started
        if not answered:
            ping.kill()
        out, err = ping.communicate(timeout=30 * SLOWDOWN)
        self.assertTrue(answered, "no answer to the Ping, %d of the calls logged and none more for %g s"
                        % (stdout_text(app).count("dbus: "), STALL))
        self.assertEqual((ping.returncode, out), (0, "()\n"), err)
        logged = clients * calls // 2
        app.assert_eventually(lambda: stdout_text(app).count("dbus: ") == logged, "every call logged", 60)
        took, cpu = time.monotonic() - started, cpu_seconds(pid) - cpu
        bus_cpu = cpu_seconds(desktop.bus.proc.pid) - bus_cpu
        peak = status_kib(pid, "VmHWM") - before
        deaf.stdin.close()
        deaf.wait(30 * SLOWDOWN)
        settled = wait_for(lambda: rss_kib(pid) <= before + 1024, 5, interval=0.1)
        sys.stderr.write("\nPing behind %d calls: %.1f s, all logged in %.1f s (CPU: movra %.1f s, the bus %.1f s); resident "
                         "memory %d KiB before, peak +%d KiB, %d KiB after\n"
                         % (clients * calls, waited, took, cpu, bus_cpu, before, peak, rss_kib(pid)))
        # AddressSanitizer's quarantine and qemu-user's translations are the
        # process's memory too.
        if os.environ.get("MOVRA_SANITIZED") or EMULATOR:
            sys.stderr.write("memory not judged: %s\n" % ("under AddressSanitizer" if os.environ.get("MOVRA_SANITIZED")
                                                           else "under qemu-user"))
        else:
            self.assertLessEqual(peak, 16 << 10, "peak resident memory")
            self.assertTrue(settled, "resident memory %d KiB 5 s after, %d KiB before" % (rss_kib(pid), before))
        run = app.end_with(info["xid"], stderr=b"")
        self.assertEqual(run.stdout.decode().count("dbus: "), logged)

    def test_forged_replies_change_nothing(self):
        """Replies that another client sends in the bus's place, method
        returns and errors, to the calls movra makes as its watch ends."""
        desktop = self.desktop()
        app = self.start_held(desktop, ["0 0 0", "0 0 0", "0 0 3000"], 2)
        env = desktop.client_env()
        forger = subprocess.Popen(BUSFUZZ + ["forge", BUS_SERVICE, str(3 * SLOWDOWN)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: forger.poll() is None and forger.kill())
        time.sleep(0.5 * SLOWDOWN)
        app.rig.release(2)
        info = app.wait_mapped()
        out, err = forger.communicate(timeout=30 * SLOWDOWN)
        self.assertRegex(out, r"^forged [1-9]\d*\n$", err)
        app.end_with(info["xid"], stderr=b"")

    def test_standard_interfaces_name_their_errors(self):
        desktop = self.desktop()
        app = self.app(desktop, MOVES)
        info = app.wait_mapped()
        # (path, method, arguments, the error's name)
        table = [
            (BUS_PATH, "org.freedesktop.DBus.Introspectable.Foo", [], "UnknownMethod"),
            ("/", "org.freedesktop.DBus.Introspectable.Foo", [], "UnknownMethod"),
            (BUS_PATH, "org.freedesktop.DBus.Introspectable.Introspect", ["42"], "InvalidArgs"),
            (BUS_PATH, "org.freedesktop.DBus.Peer.Ping", ["42"], "InvalidArgs"),
            ("/", "org.freedesktop.DBus.Peer.GetMachineId", ["'x'"], "InvalidArgs"),
            (BUS_PATH, "org.freedesktop.DBus.Peer.Foo", [], "UnknownMethod"),
            (BUS_PATH, "org.example.Other.top_application", [], "UnknownInterface"),
            ("/org/example/Nowhere", BUS_INTERFACE + ".top_application", [], "UnknownObject"),
            ("/", BUS_INTERFACE + ".top_application", [], "UnknownObject"),
        ]
        for path, method, args, error in table:
            with self.subTest(path=path, method=method, args=args):
                call = desktop.gdbus(BUS_SERVICE, path, method, *args)
                self.assertNotEqual(call.returncode, 0)
                self.assertIn("org.freedesktop.DBus.Error.%s:" % error, call.stderr)
        machine = desktop.gdbus(BUS_SERVICE, "/", "org.freedesktop.DBus.Peer.GetMachineId")
        self.assertRegex(machine.stdout, r"^\('[0-9a-f]{32}',\)\n$", machine.stderr)
        run = app.end_with(info["xid"], stderr=b"")
        self.assertEqual(run.stdout, b"x 0  y 0  z 300 \n", "none of them is the handler's")

    def test_memory_goes_back_after_large_calls(self):
        """24 calls of 8 MiB from three callers with the window up: within
        two seconds of the last answer, resident memory is within 4 MiB of
        what it was before: half of one call's buffer, where about 0.25 MiB
        stays."""
        if os.environ.get("MOVRA_SANITIZED"):
            self.skipTest("AddressSanitizer keeps freed memory in quarantine")
        if EMULATOR:
            self.skipTest("qemu-user's own memory is the process's too")
        desktop = self.desktop()
        app = self.app(desktop, MOVES)
        info = app.wait_mapped()
        pid = desktop.owner_pid(BUS_SERVICE)
        before = rss_kib(pid)
        flood = start_busflood(desktop, 24, 3, 8, subprocess.PIPE, 8 << 20)
        out, err = flood.communicate(timeout=120 * SLOWDOWN)
        self.assertEqual(out, "calls 24 replies 24 errors 0\n", err)
        peak = status_kib(pid, "VmHWM")
        settled = wait_for(lambda: rss_kib(pid) <= before + (4 << 10), 2, interval=0.1)
        after = rss_kib(pid)
        sys.stderr.write("\nresident memory: %d KiB before, peak %d KiB, %d KiB after\n" % (before, peak, after))
        self.assertTrue(settled, "resident memory %d KiB two seconds after the large calls, %d KiB before: "
                        "%+.1f MiB kept" % (after, before, (after - before) / 1024))
        app.end_with(info["xid"])


class BusWaits(DesktopTestCase):
    """While movra waits on the bus it sleeps: over a few seconds of the
    wait it uses less CPU time than a quarter of them, which a process
    that sleeps meets on a loaded machine and one that spins cannot."""

    SECONDS, SHARE = 4.0, 0.25

    def assert_asleep(self, app, pid, what):
        assert_idle(self, None, app, pid, what, self.SECONDS, self.SHARE * self.SECONDS)

    def test_asleep_behind_answers_that_cannot_go_out(self):
        """Deaf callers' calls, with the window up, behind a relay that
        takes nothing of what movra sends: once its answers wait to go out
        it handles no more and sleeps, and when the relay takes them every
        call is answered or logged."""
        clients, calls = (4, 200) if EMULATOR else (10, 300)
        desktop = self.desktop()
        relay = BusRelay(desktop.bus_address)
        self.addCleanup(relay.close)
        app = self.app(desktop, MOVES, {"DBUS_SESSION_BUS_ADDRESS": relay.address})
        info = app.wait_mapped()
        pid = movra_pid(app)
        relay.hold()
        deaf = subprocess.Popen(BUSFUZZ + ["deaf", BUS_SERVICE, BUS_PATH, BUS_INTERFACE, str(clients), str(calls)],
                                env=desktop.client_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: deaf.poll() is None and deaf.kill())
        self.assertEqual(deaf.stdout.readline(), "sent %d\n" % (clients * calls))
        # movra takes calls until its answers wait, then none: its answers
        # fill the relay's socket and the relay's deliveries stall.
        took_all = wait_progressing(lambda: relay.delivered >= clients * calls, lambda: relay.delivered, stall=3)
        self.assertFalse(took_all, "movra took every call while its answers could not go out")
        self.assertGreater(relay.unread(), 0, "movra's answers wait at the relay")
        self.assert_asleep(app, pid, "behind answers that cannot go out")
        relay.release()
        ping = desktop.gdbus(BUS_SERVICE, BUS_PATH, "org.freedesktop.DBus.Peer.Ping", timeout=600)
        self.assertEqual(ping.returncode, 0, ping.stderr)
        logged = clients * calls // 2
        app.assert_eventually(lambda: stdout_text(app).count("dbus: ") == logged, "every call logged", 60)
        deaf.stdin.close()
        deaf.wait(30 * SLOWDOWN)
        run = app.end_with(info["xid"], stderr=b"")
        self.assertEqual(run.stdout.decode().count("dbus: "), logged)

    @rows([("Hello", "Hello"), ("RequestName", "RequestName")])
    def test_asleep_while_the_bus_is_slow_to_answer(self, method):
        """A relay holds what the bus sends from movra's call of the bus's
        method on: movra sleeps while it waits for the answer, and once
        the answer comes it claims its name, watches and shows its
        window."""
        desktop = self.desktop()
        relay = BusRelay(desktop.bus_address)
        self.addCleanup(relay.close)
        relay.hold_answers(method)
        app = self.app(desktop, MOVES, {"DBUS_SESSION_BUS_ADDRESS": relay.address})
        app.assert_eventually(relay.asked.is_set, "movra's %s reaches the bus" % method, 30)
        self.assertEqual(app.maps(), [])
        self.assert_asleep(app, movra_pid(app), "waiting for the bus's answer to %s" % method)
        relay.release_answers()
        info = app.wait_mapped()
        reachable(self, desktop)
        run = app.end_with(info["xid"], stderr=b"")
        self.assertEqual(len(run.alerts), 1, "the alert played once")


class BusFuzz(DesktopTestCase):
    """A short seeded run of the project's bus fuzzer (tests/busfuzz.c),
    during the watch and with the window up. A longer run by hand sets how
    many seeds run with the window up (MOVRA_BUSFUZZ_SEEDS, from seed 2
    on), how many messages each sends (MOVRA_BUSFUZZ_MESSAGES) and how many
    of its calls carry 8 MiB (MOVRA_BUSFUZZ_LARGE); each seed's line and
    the totals go to standard error."""

    MESSAGES = int(os.environ.get("MOVRA_BUSFUZZ_MESSAGES", 300 if EMULATOR else 3000))
    LARGE = int(os.environ.get("MOVRA_BUSFUZZ_LARGE", 0 if EMULATOR else 6))
    SEEDS = int(os.environ.get("MOVRA_BUSFUZZ_SEEDS", 1))
    # During the watch every message waits at the bus with its descriptors,
    # and the bus holds no more of them than its process may open: past
    # that, it drops the sender's connection. 3000 messages carry about
    # 2,700.
    WATCH_MESSAGES = min(MESSAGES, 3000)

    def fuzz(self, desktop, seed, messages, large, sent=None):
        """Runs the fuzzer; calls sent() once everything is sent, and
        returns its counts."""
        env = desktop.client_env()
        errors = tempfile.TemporaryFile(mode="w+")
        self.addCleanup(errors.close)
        fuzzer = subprocess.Popen(BUSFUZZ + ["fuzz", BUS_SERVICE, BUS_PATH, BUS_INTERFACE, str(seed),
                                             str(messages), str(large)],
                                  env=env, stdout=subprocess.PIPE, stderr=errors, text=True)
        self.addCleanup(lambda: fuzzer.poll() is None and fuzzer.kill())
        first = fuzzer.stdout.readline()
        if first != "all sent\n":
            fuzzer.wait(10)
            errors.seek(0)
            self.fail("the fuzzer did not send everything: %r %s" % (first, errors.read()))
        if sent:
            sent()
        # The rest from the same reader: the counts may already be in its
        # buffer.
        out = fuzzer.stdout.read()
        fuzzer.wait(240 * SLOWDOWN)
        errors.seek(0)
        self.assertEqual(fuzzer.returncode, 0, out + errors.read())
        sys.stderr.write("\nseed %d: %s" % (seed, out))
        fields = out.split()
        return dict(zip(fields[::2], map(int, fields[1::2])))

    def test_seeded_run(self):
        desktop = self.desktop()
        app = self.start_held(desktop, ["0 0 0", "0 0 0", "0 0 0", "0 0 3000"], 2)
        watch = self.fuzz(desktop, 1, self.WATCH_MESSAGES, 0, lambda: app.rig.release(2))
        info = app.wait_mapped()
        pid = desktop.owner_pid(BUS_SERVICE)
        fds, memory = descriptors(pid), rss_kib(pid)
        sys.stderr.write("\nwindow up: resident memory %d KiB, %d descriptors\n" % (memory, fds))
        window, calls = {}, 0
        for seed in range(2, 2 + self.SEEDS):
            for key, value in self.fuzz(desktop, seed, self.MESSAGES, self.LARGE).items():
                window[key] = window.get(key, 0) + value
            reachable(self, desktop)
            calls += 1
            pid = desktop.owner_pid(BUS_SERVICE)
            self.assertLessEqual(descriptors(pid), fds, "descriptors flat")
            # AddressSanitizer's quarantine and qemu-user's translations
            # are the process's memory too: measured natively only.
            if not os.environ.get("MOVRA_SANITIZED") and not EMULATOR:
                self.assertTrue(wait_for(lambda: rss_kib(pid) <= memory + (16 << 10), 2, interval=0.1),
                                "resident memory %d KiB, %d KiB before" % (rss_kib(pid), memory))
            sys.stderr.write("after seed %d: resident memory %d KiB, %d descriptors\n"
                             % (seed, rss_kib(pid), descriptors(pid)))
        run = app.end_with(info["xid"], timeout=60, stderr=b"")
        logged = run.stdout.decode().count("dbus: ")
        # Every call to the interface that reached the bus is read and
        # logged once: the staying clients' (each answered), the
        # never-reading client's, and those of the vanished clients, up to
        # eight each.
        answered = watch["returns"] + window["returns"] + calls
        raw = watch["raw"] + window["raw"]
        self.assertGreaterEqual(logged, answered + raw)
        self.assertLessEqual(logged, answered + raw + 8 * (watch["vanished"] + window["vanished"]))
        self.assertGreater(watch["misread"] + window["misread"], 1, "the misread message in both phases")
        sys.stderr.write("during the watch: %s\nwith the window up, in all: %s\nlog lines %d, status %d\n"
                         % (" ".join("%s %d" % kv for kv in watch.items()),
                            " ".join("%s %d" % kv for kv in window.items()), logged, run.returncode))
