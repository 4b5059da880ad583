# SPDX-License-Identifier: GPL-2.0-or-later
"""The build's settings where a file that the build cannot write repeats
them: each such file against the one setting (CMakeLists.txt), so that a
changed setting, or a changed file, cannot leave the two apart."""
import os
import re
import unittest

from movratest.build import SENSOR_PATH, SOURCE_DIR, TESTS_DIR
from movratest.cases import RowsTestCase, rows


def read(path):
    with open(path) as f:
        return f.read()


def recorded_sensor(path):
    """The sensor's path as umockdev serves a recording: the device whose
    attribute is the sensor, under the class of its parent (an
    i2c-adapter), named after the parent and itself, with the attribute's
    name last."""
    devices = []
    for block in read(path).strip().split("\n\n"):
        device = {"attributes": []}
        for line in block.splitlines():
            kind, _, value = line.partition(": ")
            if kind == "P":
                device["path"] = value
            elif kind == "E" and value.startswith("SUBSYSTEM="):
                device["subsystem"] = value.split("=", 1)[1]
            elif kind == "A":
                device["attributes"].append(value.split("=", 1)[0])
        devices.append(device)
    [sensor] = [d for d in devices if d["attributes"]]
    [parent] = [d for d in devices if d["path"] == os.path.dirname(sensor["path"])]
    [attribute] = sensor["attributes"]
    return "/sys/class/%s/%s/%s/%s" % (parent["subsystem"], os.path.basename(parent["path"]),
                                        os.path.basename(sensor["path"]), attribute)


class Settings(RowsTestCase):
    # (name, the file, from the source's top)
    @rows([("the package's description", "debian/control"),
           ("the emulated device's notes", "docs/device.md")])
    def test_the_sensor_path_in_a_written_file(self, path):
        """The file names the build's sensor path, and no other file under
        /sys/class."""
        text = read(os.path.join(SOURCE_DIR, path))
        named = set(re.findall(r"/sys/class/[A-Za-z0-9_.+/-]*[A-Za-z0-9_+-]", text))
        self.assertEqual(named, {SENSOR_PATH}, "%s: the sensor files it names" % path)

    def test_the_recording_is_the_sensor(self):
        """The umockdev recording that the tests fake the sensor with
        serves the build's sensor path."""
        self.assertEqual(recorded_sensor(os.path.join(TESTS_DIR, "data", "accel.umockdev")), SENSOR_PATH)


if __name__ == "__main__":
    unittest.main()
