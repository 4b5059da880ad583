# SPDX-License-Identifier: GPL-2.0-or-later
"""The window and the whole program, on a virtual display and a private bus."""
