"""Smoke test of the installed package: its files, and /usr/bin/movra on a
virtual display and a private bus. Run after installing the .deb, with
MOVRA_BIN=/usr/bin/movra (scripts/check --install).
"""
import os
import subprocess

from movratest import BUS_INTERFACE, BUS_SERVICE, MOVRA_BIN, DesktopTestCase, make_locale
from test_install import desktop_entry, man_text

PREFIX = "/usr"


class InstalledFiles(DesktopTestCase):
    def test_files(self):
        entry = os.path.join(PREFIX, "share/applications/movra.desktop")
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, "", ""))
        self.assertEqual(desktop_entry(entry)["Desktop Entry"]["X-Osso-Service"], BUS_SERVICE)

        service = desktop_entry(os.path.join(PREFIX, "share/dbus-1/services", BUS_SERVICE + ".service"))
        self.assertEqual(dict(service["D-BUS Service"]), {"Name": BUS_SERVICE, "Exec": "/usr/bin/movra"})

        self.assertIn("EXIT STATUS", man_text(os.path.join(PREFIX, "share/man/man1/movra.1.gz")))
        self.assertIn("GST_LAUNCH_1_0", man_text(os.path.join(PREFIX, "share/man/man1/gst-launch-0.10.1.gz")))
        for lang in ("de", "fi"):
            self.assertTrue(os.path.exists(os.path.join(PREFIX, "share/locale", lang, "LC_MESSAGES/movra.mo")))

    def test_installed_standin_plays_the_installed_beep(self):
        play = subprocess.run(["/usr/bin/gst-launch-0.10", "filesrc",
                               "location=" + os.path.join(PREFIX, "share/movra/beep1.wav"), "!",
                               "decodebin", "!", "autoaudiosink"], capture_output=True, text=True, timeout=60)
        self.assertEqual(play.returncode, 0, play.stdout + play.stderr)
        self.assertIn('Got EOS from element "pipeline0"', play.stdout)


class InstalledProgram(DesktopTestCase):
    def test_movement_call_and_button(self):
        self.assertEqual(MOVRA_BIN, "/usr/bin/movra")
        desktop = self.desktop()
        app = self.app(desktop, ["0 0 0", "0 0 3000"])
        info = app.wait_mapped()
        self.assertTrue(info["children"][0]["label"].endswith("\n"))
        self.assertEqual(desktop.call("top_application").stdout, "()\n")
        desktop.click(info["xid"])
        run = app.finish()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.decode(), "x 0  y 0  z 300 \ndbus: %s, top_application\n" % BUS_INTERFACE)

    def test_installed_catalogue(self):
        locpath = make_locale("de_DE.UTF-8", "de_DE")
        desktop = self.desktop()
        app = self.app(desktop, ["0 0 0"] * 16, {"LC_ALL": "de_DE.UTF-8", "LOCPATH": locpath})
        info = app.wait_mapped()
        self.assertEqual(info["children"][0]["label"], "kleine Änd...")
        desktop.send_delete(info["xid"])
        self.assertEqual(app.finish().returncode, 0)
