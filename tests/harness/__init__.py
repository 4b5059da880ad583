# SPDX-License-Identifier: GPL-2.0-or-later
"""The runner every suite goes through for ctest (unittests.py), and its
own test."""
