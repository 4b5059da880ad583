# SPDX-License-Identifier: GPL-2.0-or-later
"""Waiting for an event: until a condition holds, or for as long as some
work keeps making progress; each wait as long again as the emulator's
slowdown."""
import time

from .build import SLOWDOWN

def wait_for(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout * SLOWDOWN
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


# How long wait_progressing waits without progress, in seconds as waited.
STALL = 60.0 * SLOWDOWN


def wait_progressing(predicate, progress, interval=0.1, stall=STALL):
    """Waits for predicate as long as progress() keeps changing: a large
    piece of work takes as long as a busy machine gives it the CPU for, so
    only stall seconds (STALL unless told) without a change end the wait.
    Returns predicate()."""
    seen, since = progress(), time.monotonic()
    while not (value := predicate()):
        now = progress()
        if now != seen:
            seen, since = now, time.monotonic()
        elif time.monotonic() - since > stall:
            return predicate()
        time.sleep(interval)
    return value
