# SPDX-License-Identifier: GPL-2.0-or-later
"""What the benchmark runners share: movra's faked sensor for runs started
directly, without umockdev-run, so that the process measured is the
program itself."""
import json
import os
import subprocess

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UMOCKDEV_PRELOAD = "libumockdev-preload.so.0"

# The fake sysfs lives in memory, as the real one does: on a disk file
# system, rewriting the sensor file before each read costs the journal a
# flush, which shows in the sample period.
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") else None


def make_testbed(path):
    """A umockdev testbed with the accelerometer, kept for direct runs:
    the programs are started without umockdev-run so that wait4 reports
    their own resource use."""
    subprocess.run(["umockdev-run", "-d", os.path.join(TOP, "tests", "data", "accel.umockdev"), "--",
                    "sh", "-c", 'cp -a "$UMOCKDEV_DIR"/. "$0"', path], check=True)


def sensor_path(build):
    """The sensor's path that the build gave movra, as its tests have it."""
    with open(os.path.join(build, "tests", "build.json")) as f:
        return json.load(f)["sensor_path"]


def sensor_env(desktop, build, work, records, testbed=None):
    """The environment of a run on the desktop that reads the records, one
    per sensor open, through the umockdev testbed; without a testbed the
    sensor preload redirects the sensor's path itself, into the folder
    work, and no other call of the program passes through a preload.
    Its logs go into the folder work: the sensor opens ("opens"), the
    windows the toolkit mapped ("maps") and the alerts' ends ("alerts");
    the alert is bench/alert.c."""
    os.makedirs(os.path.join(work, "records"))
    for n, rec in enumerate(records):
        with open(os.path.join(work, "records", str(n)), "w") as f:
            f.write(rec)
    env = dict(os.environ, **desktop.env())
    feed = os.path.join(build, "tests", "libsensorfeed.so")
    if testbed:
        env.update({"LD_PRELOAD": feed + ":" + UMOCKDEV_PRELOAD, "UMOCKDEV_DIR": testbed})
    else:
        root = os.path.join(work, "root")
        os.makedirs(os.path.dirname(root + sensor_path(build)))
        env.update({"LD_PRELOAD": feed, "SENSORFEED_ROOT": root, "SENSORFEED_REDIRECT": "1"})
    env.update({
        "SENSORFEED_DIR": os.path.join(work, "records"), "SENSORFEED_LOG": os.path.join(work, "opens"),
        "GTK_MODULES": os.path.join(build, "tests", "libwidgettree.so"),
        "MOVRA_WIDGET_LOG": os.path.join(work, "maps"), "NO_AT_BRIDGE": "1",
        "BENCH_ALERT_LOG": os.path.join(work, "alerts"),
        "PATH": os.path.join(build, "bench", "bin") + os.pathsep + os.environ["PATH"],
    })
    return env
