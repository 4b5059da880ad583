# SPDX-License-Identifier: GPL-2.0-or-later
"""What the build installs, the build's settings where files repeat them,
and the installed package's smoke test (debian/tests/smoke)."""
