# SPDX-License-Identifier: GPL-2.0-or-later
"""What the build tells the tests: where the source and the build tree
are, how the programs under test run (natively or under an emulator), the
programs and modules it built, and the build's settings that the tests
check against: the sensor's path, the bus names, the alert. The settings
are written once, by CMake, into the tree's tests/build.json, which the
installed tests (movra-tests) install beside their fixtures, named by
MOVRA_SETTINGS; a tree that has none (one configured without its tests)
has no settings to give, and asking for one says so."""
import json
import os
import shlex
import shutil

SOURCE_DIR = os.environ.get("MOVRA_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BINARY_DIR = os.environ.get("MOVRA_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
TESTS_DIR = os.path.join(SOURCE_DIR, "tests")
SENSORFEED = os.environ.get("MOVRA_SENSORFEED", "")
EMULATOR = shlex.split(os.environ.get("MOVRA_EMULATOR", ""))
if EMULATOR:
    EMULATOR[0] = shutil.which(EMULATOR[0]) or EMULATOR[0]
# An emulated program starts and runs many times slower than a native one,
# and slower still while other tests share the machine: every wait for the
# program under test, or for a call to it, is that many times as long.
SLOWDOWN = 4 if EMULATOR else 1
# The bus's other clients (the flood, the fuzzer's peers, the launcher's
# call and the other callers) are not what is under test. A tree built
# across runs them natively when a native tree's are given
# (MOVRA_NATIVE_PEERS, that tree's tests folder): only the program and the
# layer under test run under the emulator, and the peers press them at
# their own speed.
NATIVE_PEERS = os.environ.get("MOVRA_NATIVE_PEERS", "") if EMULATOR else ""


def peer(name):
    """The command that runs the bus peer NAME (busflood, busfuzz, buscalls,
    launchercall): the native tree's when one is given, else this tree's."""
    if NATIVE_PEERS:
        return [os.path.join(NATIVE_PEERS, name)]
    return EMULATOR + [os.environ.get("MOVRA_" + name.upper(), "")]


# The fake launcher (tests/fixtures/fake-gst-launch) under the build's
# launcher name.
FAKE_BIN = os.environ.get("MOVRA_FAKE_BIN", os.path.join(BINARY_DIR, "tests", "fake-bin"))
MOVRA_BIN = os.environ.get("MOVRA_BIN", "")
WIDGETTREE = os.environ.get("MOVRA_WIDGETTREE", "")
# The ALSA device that the tests play on at the sound's own pace
# (tests/fixtures/pacedpcm.c), built for this machine.
PACEDPCM = os.environ.get("MOVRA_PACEDPCM", "")

SETTINGS = os.environ.get("MOVRA_SETTINGS") or os.path.join(BINARY_DIR, "tests", "build.json")


def _settings():
    try:
        with open(SETTINGS) as f:
            settings = json.load(f)
    except FileNotFoundError:
        return None
    return {
        "SENSOR_PATH": settings["sensor_path"],
        "BUS_SERVICE": settings["bus_service"],
        "BUS_PATH": settings["bus_object_path"],
        "BUS_INTERFACE": settings["bus_service"],
        "ALERT_LAUNCHER": settings["alert_launcher"],
        "ALERT_SOUND": settings["alert_sound"],
        # The pipeline after the launcher's name, one argument a word: the
        # build writes no word with a space in it.
        "ALERT_ARGS": settings["alert_pipeline"].split(),
    }


_SETTINGS = _settings()
if _SETTINGS:
    globals().update(_SETTINGS)


def __getattr__(name):
    if _SETTINGS is None and name in ("SENSOR_PATH", "BUS_SERVICE", "BUS_PATH", "BUS_INTERFACE", "ALERT_LAUNCHER",
                                      "ALERT_SOUND", "ALERT_ARGS"):
        # Not an AttributeError, which an import would turn into one that
        # does not say why.
        raise ImportError("the build's %s: no %s; MOVRA_BINARY_DIR names a build tree configured with its "
                          "tests, or MOVRA_SETTINGS the installed tests' build.json" % (name, SETTINGS))
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
