# shellcheck shell=sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the emulated machine's init and session. Lines on the console
# that begin with "movra-device: " are the run's findings; scripts/device
# reads them from the console's log.

say() { echo "movra-device: $*"; }

# fail WHY: the run's finding that it failed, and the end of this script.
fail() {
  say "FAIL $*"
  exit 1
}

# until_ready TENTHS COMMAND...: waits for what the machine polls for, for
# as many tenths of a second at the most. COMMAND's arguments are expanded
# once, by the caller: what must be read anew each time goes in eval '...'.
until_ready() {
  left=$1
  shift
  while ! "$@"; do
    [ "$left" -gt 0 ] || return 1
    left=$((left - 1))
    sleep 0.1
  done
}
