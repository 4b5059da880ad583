# SPDX-License-Identifier: GPL-2.0-or-later
"""Locales compiled for the tests, one folder per test process."""
import os
import subprocess
import tempfile

_locales = None


def make_locale(name, source, charset="UTF-8"):
    """Compiles a locale into a folder of this process's own, made once and
    removed when the process ends; returns it for LOCPATH. Each test process
    compiles its own, so parallel suites never share a half-made one."""
    global _locales
    if _locales is None:
        _locales = tempfile.TemporaryDirectory(prefix="movra-locales-")
    target = os.path.join(_locales.name, name)
    if not os.path.isdir(target):
        subprocess.run(["localedef", "-i", source, "-f", charset, target], check=True,
                       stdout=subprocess.DEVNULL)
    return _locales.name
