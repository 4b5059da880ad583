# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the scripts that need root: root itself, or a user with
# password-less sudo (nothing may stop to ask for a password).

# Stops with one line naming what to do when there is neither; WHAT says
# what needs root.
need_root() {
  [ "$(id -u)" = 0 ] || sudo -n true 2>/dev/null && return 0
  echo "scripts/$(basename "$0"): $1 needs root: run it as root, or give $(id -un) password-less sudo" \
    "(as root: echo '$(id -un) ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/$(id -un))" >&2
  exit 1
}

# Runs the script again as root, through sudo, when a user started it.
as_root() {
  need_root "$1"
  shift
  [ "$(id -u)" = 0 ] || exec sudo -n "$0" "$@"
}
