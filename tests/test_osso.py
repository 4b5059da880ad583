# SPDX-License-Identifier: GPL-2.0-or-later
"""The libosso stand-in on its own, through a small program that registers a
callback answering by method name (tests/osso_probe.c): argument
conversion, return values and error replies, invalid names."""
import os
import subprocess

from movratest import EMULATOR, SLOWDOWN, DesktopTestCase, wait_for

PROBE = EMULATOR + [os.environ.get("MOVRA_OSSO_PROBE", "")]
SERVICE, PATH, INTERFACE = "org.example.Probe", "/org/example/Probe", "org.example.Probe"
# How many times as long a wait for a program under valgrind is.
VALGRIND_SLOWDOWN = 4


def read(path):
    with open(path) as f:
        return f.read()


class Layer(DesktopTestCase):
    def start(self, desktop, *names, tool=(), env=None):
        out = os.path.join(self.rig([]).path, "probe.out")
        env = dict(os.environ, **desktop.env(), **(env or {}))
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
                         "--suppressions=" + os.path.join(os.path.dirname(__file__), "valgrind.supp")], {}
        proc, out = self.start(desktop, tool=tool, env=env)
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
