# SPDX-License-Identifier: GPL-2.0-or-later
"""The libosso stand-in on its own, through a small program that registers a
callback answering by method name (tests/bus/osso_probe.c): argument
conversion, return values and error replies, invalid names."""
import os
import subprocess
import sys

from bus.busrelay import BusRelay
from movratest.build import EMULATOR, SLOWDOWN, TESTS_DIR, peer
from movratest.desktop import DesktopTestCase
from movratest.proc import open_files, status_kib
from movratest.waiting import wait_for, wait_progressing

PROBE = EMULATOR + [os.environ.get("MOVRA_OSSO_PROBE", "")]
BUSFUZZ = peer("busfuzz")
SERVICE, PATH, INTERFACE = "org.example.Probe", "/org/example/Probe", "org.example.Probe"
# How many times as long a wait for a program under valgrind is.
VALGRIND_SLOWDOWN = 4


def read(path):
    with open(path) as f:
        return f.read()


def answers_seen(monitor, service):
    """Each call to the service that a bus monitor saw (what dbus-monitor
    --profile wrote), by sender and serial, with its destination, path,
    interface and method, and the answers to it the monitor saw: "mr" for
    a method return, "err" for an error, in the order they came."""
    calls, answers = {}, {}
    for line in monitor.splitlines():
        f = line.split("\t")
        if f[0] == "mc" and len(f) >= 8 and f[4] == service:
            calls[(f[3], f[2])] = (f[5], "%s.%s" % (f[6], f[7]))
        elif f[0] in ("mr", "err") and len(f) >= 6:
            answers.setdefault((f[4], f[5]), []).append(f[0])
    return {call: (what, answers.get(call, [])) for call, what in calls.items()}


class Layer(DesktopTestCase):
    def start(self, desktop, *names, tool=(), env_extra=None):
        out = os.path.join(self.rig([]).path, "probe.out")
        env = dict(os.environ, **desktop.env())
        env.update(env_extra or {})
        with open(out, "w") as f:
            proc = subprocess.Popen(list(tool) + PROBE + list(names or (SERVICE, PATH, INTERFACE)), env=env,
                                    stdout=f, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Under valgrind the probe runs tens of times slower than alone.
        self.assertTrue(wait_for(lambda: "registered" in read(out), 60 * (VALGRIND_SLOWDOWN if tool else 1)),
                        "the probe never registered: %r" % read(out))
        return proc, out

    def test_calls_and_replies(self):
        desktop = self.desktop()
        proc, out = self.start(desktop)
        # (method, arguments, gdbus's answer, what the callback saw)
        table = [
            ("plain", [], "()", "plain (retval 0)"),
            ("int", ["byte 200", "true", "int16 -3", "uint16 65535", "int32 -7", "uint32 4000000000",
                     "int64 -9000000000", "uint64 9000000000", "2.5", "'text'",
                     "objectpath '/a/b'", "signature 'a{sv}'", "@as ['x']"],
             "(13,)", "int y:200 b:true n:-3 q:65535 i:-7 u:4000000000 x:-9000000000 "
                      "t:9000000000 d:2.5 s:text o:/a/b g:a{sv} a (retval 0)"),
            ("text", [], "('a text',)", "text (retval 0)"),
        ]
        for method, args, answer, seen in table:
            with self.subTest(method):
                call = desktop.gdbus(SERVICE, PATH, INTERFACE + "." + method, *args)
                self.assertEqual((call.returncode, call.stdout.strip()), (0, answer), call.stderr)
        fail = desktop.gdbus(SERVICE, PATH, INTERFACE + ".fail")
        self.assertNotEqual(fail.returncode, 0)
        self.assertIn("org.freedesktop.DBus.Error.Failed", fail.stderr)
        # Every status but OSSO_OK is a failure the caller hears of.
        statuses = [-2, -3, -4, -5, -6, 1]
        for status in statuses:
            with self.subTest(status=status):
                call = desktop.gdbus(SERVICE, PATH, INTERFACE + ".status", "int32 %d" % status)
                self.assertNotEqual(call.returncode, 0, call.stdout)
                self.assertIn("org.freedesktop.DBus.Error.Failed", call.stderr)
        ok = desktop.gdbus(SERVICE, PATH, INTERFACE + ".status", "int32 0")
        self.assertEqual((ok.returncode, ok.stdout), (0, "()\n"), ok.stderr)
        other = desktop.gdbus(SERVICE, "/org/example/Other", INTERFACE + ".plain")
        self.assertNotEqual(other.returncode, 0, "another object path is not routed")
        desktop.gdbus(SERVICE, PATH, INTERFACE + ".quit")
        status = proc.wait(60 * SLOWDOWN)
        text = read(out)
        self.assertEqual(status, 0, text)
        lines = text.splitlines()
        self.assertEqual(lines, ["registered 0"] + [seen for _, _, _, seen in table] +
                         ["fail (retval 0)"] + ["status i:%d (retval 0)" % n for n in statuses + [0]] +
                         ["quit (retval 0)"])

    def test_an_answer_larger_than_the_socket_takes(self):
        """A callback's text of 4 MiB, far more than the socket takes at
        once: the rest goes out as the socket drains, with nothing else
        coming in, and the caller has all of it."""
        desktop = self.desktop()
        proc, out = self.start(desktop)
        size = 4 << 20
        call = desktop.gdbus(SERVICE, PATH, INTERFACE + ".long", "uint32 %d" % size)
        self.assertEqual(call.returncode, 0, "the 4 MiB answer never came whole: %s" % call.stderr)
        self.assertEqual(call.stdout, "('%s',)\n" % ("x" * size), "not the 4 MiB text")
        desktop.gdbus(SERVICE, PATH, INTERFACE + ".quit")
        self.assertEqual(proc.wait(60 * SLOWDOWN), 0, read(out))

    def test_a_wait_for_the_bus_behind_answers_that_cannot_go_out(self):
        """The probe claims another name behind a relay that takes nothing
        of what it sends, and deaf callers' calls keep coming: during that
        wait it handles none of them once its refusals wait to go out, so
        however many come, its memory does not grow with them. Once the
        relay takes what it sends, the claim succeeds and every call is
        answered."""
        if EMULATOR:
            self.skipTest("the wait is the layer's 25 s for the bus: an emulated probe on a busy machine takes "
                          "longer than that to answer the calls, and its memory is the emulator's too; the "
                          "native trees test it")
        # Enough calls that their refusals are several times what may wait
        # and what the socket takes; few enough that, on two busy cores,
        # all of them are handled well within the layer's 25 s wait for
        # the bus once the relay goes on.
        clients, calls = 10, 300
        desktop = self.desktop()
        relay = BusRelay(desktop.bus_address)
        self.addCleanup(relay.close)
        proc, out = self.start(desktop, env_extra={"DBUS_SESSION_BUS_ADDRESS": relay.address})
        relay.hold()
        before = status_kib(proc.pid, "RssAnon")
        claim = subprocess.Popen(desktop.gdbus_command(SERVICE, PATH, INTERFACE + ".claim", [], 600),
                                 env=desktop.client_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: claim.poll() is None and claim.kill())
        self.assertTrue(wait_for(lambda: "claim (retval 0)" in read(out), 30), read(out))
        deaf = subprocess.Popen(BUSFUZZ + ["deaf", SERVICE, PATH, INTERFACE, str(clients), str(calls)],
                                env=desktop.client_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: deaf.poll() is None and deaf.kill())
        self.assertEqual(deaf.stdout.readline(), "sent %d\n" % (clients * calls))
        # The probe takes calls until its refusals wait, then none: a short
        # stall of the relay's deliveries ends the wait, well within the
        # time the probe waits for the bus's answer.
        took_all = wait_progressing(lambda: relay.delivered >= clients * calls, lambda: relay.delivered, stall=5)
        grown, delivered = status_kib(proc.pid, "RssAnon") - before, relay.delivered
        relay.release()
        sys.stderr.write("\nbehind a relay that took nothing, the probe took %d messages of the bus for %d calls "
                         "and grew by %d KiB\n" % (delivered, clients * calls, grown))
        self.assertTrue(wait_for(lambda: "claimed" in read(out), 60), read(out))
        self.assertIn("claimed 0\n", read(out))
        self.assertEqual(claim.wait(60 * SLOWDOWN), 0, claim.stderr.read())
        deaf.stdin.close()
        deaf.wait(30 * SLOWDOWN)
        ping = desktop.gdbus(SERVICE, PATH, "org.freedesktop.DBus.Peer.Ping")
        self.assertEqual(ping.returncode, 0, ping.stderr)
        self.assertFalse(took_all, "the probe took every call while its answers could not go out")
        # AddressSanitizer's quarantine is the process's memory too.
        if not os.environ.get("MOVRA_SANITIZED"):
            self.assertLessEqual(grown, 1 << 10, "memory while the answers could not go out")
        desktop.gdbus(SERVICE, PATH, INTERFACE + ".quit")
        self.assertEqual(proc.wait(60 * SLOWDOWN), 0, read(out))

    def test_descriptors_in_a_body_are_closed(self):
        """Ten calls whose bodies name two descriptors each (type 'h'): the
        callback sees each as -1, and the probe holds no more descriptors
        afterwards than before."""
        desktop = self.desktop()
        proc, out = self.start(desktop)
        before = open_files(proc.pid)
        run = subprocess.run(BUSFUZZ + ["handles", SERVICE, PATH, INTERFACE, "10", "2"], env=desktop.client_env(),
                             capture_output=True, text=True, timeout=60 * SLOWDOWN)
        self.assertEqual((run.returncode, run.stdout), (0, "returns 10 errors 0\n"), run.stderr)
        # Answered once the calls before it are done with.
        ping = desktop.gdbus(SERVICE, PATH, "org.freedesktop.DBus.Peer.Ping")
        self.assertEqual(ping.returncode, 0, ping.stderr)
        after = open_files(proc.pid)
        kept = sorted(after[fd] for fd in after.keys() - before.keys())
        self.assertEqual(len(after), len(before), "%d descriptors before the calls, %d after; new: %s"
                         % (len(before), len(after), kept))
        desktop.gdbus(SERVICE, PATH, INTERFACE + ".quit")
        self.assertEqual(proc.wait(60 * SLOWDOWN), 0, read(out))
        self.assertEqual(read(out).splitlines()[1:], ["handles h:-1 h:-1 (retval 0)"] * 10 + ["quit (retval 0)"])

    def test_each_call_answered_once(self):
        """Every kind of call gets one answer, as a monitor on the bus sees
        them: the callback's return or error, the standard interfaces'
        answers and errors, and the errors for another interface or
        another object."""
        desktop = self.desktop()
        proc, out = self.start(desktop)
        monitor_out = os.path.join(os.path.dirname(out), "monitor.out")
        with open(monitor_out, "w") as f:
            monitor = subprocess.Popen(["dbus-monitor", "--address", desktop.bus_address, "--profile"],
                                       stdout=f, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: monitor.poll() is None and monitor.kill())
        # It prints nothing before it is a monitor: then the bus tells it
        # that it lost its own name.
        self.assertTrue(wait_for(lambda: "\tNameLost" in read(monitor_out), 30), "the monitor never started")
        # (path, method, the answer's kind)
        table = [
            (PATH, INTERFACE + ".plain", "mr"),
            (PATH, INTERFACE + ".text", "mr"),
            (PATH, INTERFACE + ".fail", "err"),
            (PATH, "org.freedesktop.DBus.Introspectable.Introspect", "mr"),
            ("/", "org.freedesktop.DBus.Introspectable.Introspect", "mr"),
            ("/nowhere", "org.freedesktop.DBus.Introspectable.Introspect", "mr"),
            (PATH, "org.freedesktop.DBus.Peer.Ping", "mr"),
            ("/", "org.freedesktop.DBus.Peer.GetMachineId", "mr"),
            (PATH, "org.freedesktop.DBus.Introspectable.Foo", "err"),
            (PATH, "org.example.Other.plain", "err"),
            ("/org/example/Other", INTERFACE + ".plain", "err"),
        ]
        for path, method, _ in table + [("/", "org.freedesktop.DBus.Peer.Ping", "mr")]:
            subprocess.run(["dbus-send", "--bus=" + desktop.bus_address, "--print-reply",
                            "--reply-timeout=%d" % (30000 * SLOWDOWN), "--dest=" + SERVICE, path, method],
                           capture_output=True, timeout=40 * SLOWDOWN)
        # The last Ping's answer comes after every answer to the calls
        # before it.
        self.assertTrue(wait_for(lambda: len(answers_seen(read(monitor_out), SERVICE)) == len(table) + 1 and
                                 list(answers_seen(read(monitor_out), SERVICE).values())[-1][1], 30),
                        "the monitor saw %d calls and the last one's answer: %s"
                        % (len(answers_seen(read(monitor_out), SERVICE)), read(monitor_out)))
        seen = list(answers_seen(read(monitor_out), SERVICE).values())[:-1]
        wrong = ["%s %s: %s" % (path, method, " ".join(kinds) or "none") for (path, method), kinds in seen
                 if len(kinds) != 1]
        if wrong:
            self.fail("calls not answered exactly once, as the bus saw them (mr: a method return, err: an error):\n"
                      + "\n".join(wrong))
        self.assertEqual(seen, [((path, method), [kind]) for path, method, kind in table],
                         "each call's answer as the bus saw it")
        desktop.gdbus(SERVICE, PATH, INTERFACE + ".quit")
        self.assertEqual(proc.wait(60 * SLOWDOWN), 0, read(out))

    def test_a_text_return_value_is_freed(self):
        """The text a callback returns is freed once its reply is sent:
        LeakSanitizer checks at the probe's exit in a sanitized build,
        valgrind's memcheck otherwise."""
        if EMULATOR:
            self.skipTest("leaks are checked natively: LeakSanitizer stops threads as a debugger does, "
                          "which qemu-user does not offer, and valgrind runs the machine's own code")
        desktop = self.desktop()
        if os.environ.get("MOVRA_SANITIZED"):
            tool, env = (), {"ASAN_OPTIONS": "detect_leaks=1"}
        else:
            tool, env = ["valgrind", "--leak-check=full", "--show-leak-kinds=definite",
                         "--errors-for-leak-kinds=definite", "--error-exitcode=23",
                         "--suppressions=" + os.path.join(TESTS_DIR, "fixtures", "valgrind.supp")], {}
        proc, out = self.start(desktop, tool=tool, env_extra=env)
        for _ in range(3):
            call = desktop.gdbus(SERVICE, PATH, INTERFACE + ".text")
            self.assertEqual((call.returncode, call.stdout), (0, "('a text',)\n"), call.stderr)
        desktop.gdbus(SERVICE, PATH, INTERFACE + ".quit")
        self.assertEqual(proc.wait(60 * VALGRIND_SLOWDOWN), 0, read(out))

    def test_invalid_names_and_a_taken_name(self):
        desktop = self.desktop()
        for names in [("not a name", PATH, INTERFACE), (SERVICE, "no/slash", INTERFACE),
                      (SERVICE, PATH, "nodot"), (":1.5", PATH, INTERFACE)]:
            with self.subTest(names):
                run = subprocess.run(PROBE + list(names), env=dict(os.environ, **desktop.env()),
                                     capture_output=True, text=True, timeout=10 * SLOWDOWN)
                self.assertEqual((run.returncode, run.stdout), (1, "registered -2\n"), run.stderr)
        self.start(desktop)
        run = subprocess.run(PROBE + [SERVICE, PATH, INTERFACE], env=dict(os.environ, **desktop.env()),
                             capture_output=True, text=True, timeout=10 * SLOWDOWN)
        self.assertEqual((run.returncode, run.stdout), (1, "registered -1\n"), "no queueing: %s" % run.stderr)
