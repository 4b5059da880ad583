# SPDX-License-Identifier: GPL-2.0-or-later
"""The reader of the accelerometer and its filter (src/accel.cpp)."""
