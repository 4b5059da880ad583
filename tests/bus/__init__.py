# SPDX-License-Identifier: GPL-2.0-or-later
"""The bus layer (platform/osso/) on its own and under movra, with the probes,
flooders, fuzzer and relay that these tests drive it with."""
