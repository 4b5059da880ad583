# SPDX-License-Identifier: GPL-2.0-or-later
"""movra on its bus, through the bus layer: calls that come before it can
answer them, floods of calls, hostile peers and a fuzzer, relays that stand
for a slow or forging bus, and what movra costs while it waits on the bus.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from bus.busrelay import BusRelay
from movratest.build import BUS_INTERFACE, BUS_PATH, BUS_SERVICE, EMULATOR, SLOWDOWN, peer
from movratest.cases import rows
from movratest.desktop import DesktopTestCase, assert_idle, movra_pid, stdout_text
from movratest.proc import cpu_seconds, rss_kib, status_kib
from movratest.rig import MOVES
from movratest.waiting import STALL, wait_for, wait_progressing

# The flood client is built for the target too.
BUSFLOOD = peer("busflood")


def start_busflood(desktop, calls, clients, in_flight, stderr=subprocess.PIPE, arg_bytes=0):
    env = desktop.client_env()
    return subprocess.Popen(BUSFLOOD + [BUS_SERVICE, BUS_PATH, BUS_INTERFACE, str(calls), str(clients),
                                        str(in_flight), str(arg_bytes)],
                            env=env, stdout=subprocess.PIPE, stderr=stderr, text=True)


# The method names the flood client cycles through (tests/bus/busflood.c).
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


BUSFUZZ = peer("busfuzz")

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
    """A short seeded run of the project's bus fuzzer (tests/bus/busfuzz.c),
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
