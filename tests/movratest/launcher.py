# SPDX-License-Identifier: GPL-2.0-or-later
"""The Hildon desktop's launcher as the tests play it: its call of
top_application with auto-start on and no reply expected
(tests/fixtures/launchercall.c), and a monitor of the bus (BecomeMonitor,
through dbus-monitor) that sees every answer movra sends, delivered or
not."""
import os
import shutil
import subprocess
import tempfile

from .build import BUS_INTERFACE, BUS_PATH, BUS_SERVICE, peer
from .desktop import DesktopTestCase
from .waiting import wait_for

LAUNCHERCALL = peer("launchercall")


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
    def launcher_call(self, desktop, *args, timeout=30):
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
        sent = wait_for(lambda: read(out).endswith("\n") or call.poll() is not None, timeout)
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
