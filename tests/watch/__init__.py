# SPDX-License-Identifier: GPL-2.0-or-later
"""The watch (src/watch.cpp): the samples, the movement, the alert, the label."""
