# SPDX-License-Identifier: GPL-2.0-or-later
"""Shared pieces of movra's tests, one job a module:

  build     what the build tells the tests: paths, programs, settings
  cases     case tables: one test per row
  rig       the faked accelerometer and the recorded alert for one run
  bus       a private session bus
  desktop   a virtual display with its bus, and movra run on it
  waiting   waits for events
  proc      what /proc says of a process
  sound     WAV analysis and the paced ALSA device
  locales   locales compiled for the tests

The tests import from the modules. The benchmarks and scripts/device take
what they use from the package itself: its names are handed on here."""
from .desktop import Desktop, window_entries  # noqa: F401
from .sound import onset_of, pitch_of, sound_of  # noqa: F401
from .waiting import wait_for  # noqa: F401
