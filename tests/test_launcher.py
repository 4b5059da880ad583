# SPDX-License-Identifier: GPL-2.0-or-later
"""movra called as the Hildon desktop's launcher calls it: top_application
with auto-start on and no reply expected (tests/launchercall.c), with no
argument, with RESTORE as when it wakes an application, or with others.
Such a call is handled, and never answered, whenever it comes: when it
makes the bus start movra, during the watch, with the window up. A monitor
of the bus (BecomeMonitor, through dbus-monitor) sees every answer movra
sends, delivered or not.
"""
import os
import shutil
import signal
import subprocess
import tempfile

from movratest import (BUS_INTERFACE, BUS_PATH, BUS_SERVICE, EMULATOR, MOVRA_BIN, SENSORFEED, WIDGETTREE, DesktopTestCase,
                       rows, wait_for, window_entries)

LAUNCHERCALL = EMULATOR + [os.environ.get("MOVRA_LAUNCHERCALL", "")]
MOVES = ["0 0 0", "0 0 3000"]
TRACE = "x 0  y 0  z 300 \n"
# With the watch held at its first sample, one sample before the movement.
HELD_TRACE = "x 0  y 0  z 0 \n" + TRACE


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def logged(method):
    return "dbus: %s, %s\n" % (BUS_INTERFACE, method)


class Monitor:
    """dbus-monitor on a desktop's bus, as a monitor (BecomeMonitor): the
    bus shows it every message that any client sends, whether the bus
    delivers it or not."""

    def __init__(self, test, desktop):
        folder = tempfile.mkdtemp(prefix="movra-monitor-")
        test.addCleanup(shutil.rmtree, folder)
        self.path = os.path.join(folder, "messages")
        with open(self.path, "w") as f:
            proc = subprocess.Popen(["dbus-monitor", "--session", "--profile"], env=dict(os.environ, **desktop.env()),
                                    stdout=f, stderr=subprocess.DEVNULL)

        def end():
            proc.kill()
            proc.wait()
        test.addCleanup(end)
        # A client that becomes a monitor loses its unique name, and the bus
        # tells it so.
        if not wait_for(lambda: any(m[0] == "sig" and m[-1] == "NameLost" for m in self.messages()), 30):
            raise AssertionError("dbus-monitor did not become a monitor: %r" % read(self.path))

    def messages(self):
        """Each complete line of the profile, as its tab-separated fields:
        type, time, serial, sender, destination, then a call's path,
        interface and member or an answer's reply serial."""
        return [line.split("\t") for line in read(self.path).split("\n")[:-1] if not line.startswith("#")]

    def answers(self, sender):
        """The method returns and errors that sender sent, as (type,
        destination, reply serial)."""
        return [(m[0], m[4], m[5]) for m in self.messages() if m[0] in ("mr", "err") and m[3] == sender]


class LauncherTestCase(DesktopTestCase):
    def launcher_call(self, desktop, *args):
        """Calls top_application as the launcher does, with args; returns
        the caller's unique name once the bus has the call. The caller stays
        connected until the test ends, as a launcher does."""
        out = os.path.join(tempfile.mkdtemp(prefix="movra-launcher-"), "out")
        self.addCleanup(shutil.rmtree, os.path.dirname(out))
        with open(out, "w") as f:
            call = subprocess.Popen(LAUNCHERCALL + [BUS_SERVICE] + list(args), env=desktop.client_env(),
                                    stdin=subprocess.PIPE, stdout=f, stderr=subprocess.STDOUT)

        def end():
            call.stdin.close()
            call.wait(30)
        self.addCleanup(end)
        sent = wait_for(lambda: read(out).endswith("\n") or call.poll() is not None, 30)
        self.assertTrue(sent and read(out).startswith("sent :"), "the bus has the call: %r" % read(out))
        return read(out).split()[1]

    def owner(self, desktop):
        return desktop.bus_daemon("GetNameOwner", BUS_SERVICE).strip().split("'")[1]

    def above(self, desktop, upper, lower):
        stack = desktop.stacking()
        return stack.index(upper) > stack.index(lower)

    def assert_presented(self, desktop, xid, cover, out, lines):
        """The call was handled, the lines logged, and the window came in
        front of the one that covered it."""
        self.assertTrue(wait_for(lambda: read(out) == lines, 30), "logged: %r, not %r" % (read(out), lines))
        self.assertTrue(wait_for(lambda: self.above(desktop, xid, cover), 10),
                        "the window comes in front of the one that covered it")

    def assert_answered_once(self, desktop, monitor, movra, method):
        """A call that expects an answer, as a control: it is answered once
        with a method return, which the monitor sees. movra answers its
        calls in order, so once the monitor has that answer it has every
        earlier answer of movra's too. (dbus-send, which calls at once:
        gdbus would introspect first, a call of its own that movra
        answers.)"""
        control = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=" + BUS_SERVICE, BUS_PATH,
                                  "%s.%s" % (BUS_INTERFACE, method)], env=dict(os.environ, **desktop.env()),
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(control.returncode, 0, control.stderr)
        self.assertTrue(control.stdout.startswith("method return "), control.stdout)
        self.assertTrue(wait_for(lambda: monitor.answers(movra), 10), "the monitor sees movra's answer")


class NoReply(LauncherTestCase):
    def activating_desktop(self, rig):
        """A desktop whose bus starts the built movra on the rig; movra's
        output, its widget log and its status go to files of the rig."""
        services = tempfile.mkdtemp(prefix="movra-services-")
        self.addCleanup(shutil.rmtree, services)
        self.out, self.err, self.status = (os.path.join(rig.path, name) for name in ("out", "err", "status"))
        self.widget_log = os.path.join(rig.path, "widgets.log")
        start = os.path.join(services, "movra")
        # Under emulation the preload goes to the emulator (rig.command).
        preload = "" if EMULATOR else "LD_PRELOAD=%s " % SENSORFEED
        with open(start, "w") as f:
            f.write("#!/bin/sh\n%s%s >%s 2>%s\necho $? >%s\n"
                    % (preload, " ".join(rig.command([MOVRA_BIN])), self.out, self.err, self.status))
        os.chmod(start, 0o755)
        with open(os.path.join(services, BUS_SERVICE + ".service"), "w") as f:
            f.write("[D-BUS Service]\nName=%s\nExec=%s\n" % (BUS_SERVICE, start))
        # The bus hands its environment to what it starts.
        env = rig.env({"GTK_MODULES": WIDGETTREE, "MOVRA_WIDGET_LOG": self.widget_log, "NO_AT_BRIDGE": "1",
                       "G_DEBUG": "fatal-criticals"})
        return self.desktop(service_dir=services, bus_env=env)

    def test_unanswered_in_every_phase(self):
        """The launcher's call that makes the bus start movra, which movra
        keeps while it claims its name; one during the watch; one with the
        window up: each is handled once the main loop runs, and none is
        answered. A call that expects an answer is answered once."""
        rig = self.rig(["0 0 0"] + MOVES)
        rig.hold(1)
        desktop = self.activating_desktop(rig)
        monitor = Monitor(self, desktop)
        callers = {"starting movra": self.launcher_call(desktop)}
        if not wait_for(lambda: rig.held(1), 40):
            raise AssertionError("the call did not start movra, or its watch never came to its first sample\n"
                                 "--- standard error:\n%s" % read(self.err))
        movra = self.owner(desktop)
        pid = desktop.owner_pid(BUS_SERVICE)

        def end():
            try:
                if not read(self.status):
                    os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.addCleanup(end)
        callers["during the watch"] = self.launcher_call(desktop, "string:RESTORE")
        self.assertEqual(read(self.out), "", "nothing handled during the watch")
        rig.release(1)

        entries = wait_for(lambda: window_entries(self.widget_log), 30)
        self.assertTrue(entries, "the window was mapped")
        xid = entries[0]["xid"]
        before = HELD_TRACE + logged("top_application") * 2
        self.assertTrue(wait_for(lambda: read(self.out) == before, 30), "the two calls handled: %r" % read(self.out))
        cover = desktop.cover(xid)
        callers["with the window up"] = self.launcher_call(desktop)
        self.assert_presented(desktop, xid, cover, self.out, before + logged("top_application"))

        self.assert_answered_once(desktop, monitor, movra, "top_application")
        answers = monitor.answers(movra)
        self.assertEqual({phase: [a for a in answers if a[1] == caller] for phase, caller in callers.items()},
                         {phase: [] for phase in callers}, "movra answered the launcher's calls")
        self.assertEqual([a[0] for a in answers], ["mr"], "the call that expects an answer is answered once")

        desktop.destroy(cover)
        desktop.click(xid)
        self.assertTrue(wait_for(lambda: read(self.status), 30), "movra ended")
        self.assertEqual(read(self.status), "0\n", "status 0 on the button")
        self.assertEqual(read(self.out), HELD_TRACE + logged("top_application") * 4)
        self.assertEqual(read(self.err), "")


class Arguments(LauncherTestCase):
    @rows([
        ("no argument", []),
        ("RESTORE, as when the launcher wakes an application", ["string:RESTORE"]),
        ("an integer", ["int32:7"]),
        ("several", ["string:RESTORE", "int32:-1", "string:"]),
    ])
    def test_handled_as_a_call_without(self, args):
        """With the window up and covered: the call is logged, brings the
        window to the front and is not answered, whatever its arguments."""
        desktop = self.desktop()
        monitor = Monitor(self, desktop)
        app = self.app(desktop, MOVES)
        xid = app.wait_mapped()["xid"]
        movra = self.owner(desktop)
        cover = desktop.cover(xid)
        caller = self.launcher_call(desktop, *args)
        self.assert_presented(desktop, xid, cover, app.rig.stdout_path, TRACE + logged("top_application"))
        self.assert_answered_once(desktop, monitor, movra, "ignored")
        answers = monitor.answers(movra)
        self.assertEqual([a for a in answers if a[1] == caller], [], "movra answered the launcher's call")
        self.assertEqual([a[0] for a in answers], ["mr"], "the call that expects an answer is answered once")
        desktop.destroy(cover)
        run = app.end_with(xid, stderr=b"")
        self.assertEqual(run.stdout.decode(), TRACE + logged("top_application") + logged("ignored"))
