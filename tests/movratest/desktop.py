# SPDX-License-Identifier: GPL-2.0-or-later
"""The desktop: a virtual X display and a session bus of the test's own,
and the real movra run on it with a faked sensor."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from . import build
from .build import EMULATOR, MOVRA_BIN, SLOWDOWN, WIDGETTREE
from .bus import Bus
from .proc import cpu_seconds
from .rig import SANITIZER_ENV, RigTestCase
from .waiting import wait_for

def widget_events(path, event):
    """The complete entries of one event that the widget-tree module
    wrote (tests/fixtures/widgettree.c): "init", "show" or "map"."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        entries = [json.loads(line) for line in f if line.endswith("\n")]
    return [e for e in entries if e["event"] == event]


def window_entries(path):
    """The windows mapped, one entry per map."""
    return widget_events(path, "map")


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

    def call(self, method, *args, interface=None, timeout=30):
        """Calls a method on movra, of its own interface unless told;
        returns the completed run."""
        return self.gdbus(build.BUS_SERVICE, build.BUS_PATH, (interface or build.BUS_INTERFACE) + "." + method, *args,
                          timeout=timeout)

    def start_call(self, method, timeout=30):
        """Calls a method on movra and returns at once, with the running
        gdbus; its reply is read with communicate()."""
        return subprocess.Popen(self.gdbus_command(build.BUS_SERVICE, build.BUS_PATH,
                                                   build.BUS_INTERFACE + "." + method, [], timeout),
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


def stdout_text(app):
    """What the program has printed on its standard output so far."""
    with open(app.rig.stdout_path, "rb") as f:
        return f.read().decode()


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
        ping = desktop.gdbus(build.BUS_SERVICE, build.BUS_PATH, "org.freedesktop.DBus.Peer.Ping")
        test.assertEqual(ping.returncode, 0, ping.stderr)
    used = cpu_seconds(pid)
    time.sleep(seconds)   # the time over which the CPU is measured, not a wait for an event
    used = cpu_seconds(pid) - used
    sys.stderr.write("\n%s: %.2f s of CPU time in %.1f s\n" % (what, used, seconds))
    if used > allowed:
        raise AssertionError("%s, nothing happening: %.2f s of CPU time in %.1f s, more than %.2f s\n%s"
                             % (what, used, seconds, allowed, app.tails()))
