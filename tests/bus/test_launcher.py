# SPDX-License-Identifier: GPL-2.0-or-later
"""movra called as the Hildon desktop's launcher calls it: top_application
with auto-start on and no reply expected, with no argument, with RESTORE
as when it wakes an application, or with others. Such a call is handled,
and never answered, whenever it comes: when it makes the bus start movra,
during the watch, with the window up.
"""
import os
import shutil
import signal
import tempfile

from movratest.build import BUS_SERVICE, EMULATOR, MOVRA_BIN, SENSORFEED, WIDGETTREE
from movratest.cases import rows
from movratest.desktop import window_entries
from movratest.launcher import LauncherTestCase, Monitor, logged, read
from movratest.waiting import wait_for

MOVES = ["0 0 0", "0 0 3000"]
TRACE = "x 0  y 0  z 300 \n"
# With the watch held at its first sample, one sample before the movement.
HELD_TRACE = "x 0  y 0  z 0 \n" + TRACE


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
