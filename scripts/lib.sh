# shellcheck shell=bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by every script, from the top folder or anywhere else:
#   . "$(dirname "$0")/lib.sh"
# It sets `top` (the source tree's top folder) and `script` (the script's
# name for messages), and gives the helpers below.

top=$(cd "$(dirname "$0")/.." && pwd)
script=scripts/$(basename "$0")

# Stops the script with one line on standard error. `fail_what`, when a
# script sets it, follows the script's name (e.g. the architecture).
fail() {
  echo "$script${fail_what:+ $fail_what}: $*" >&2
  exit 1
}

# Stops with one line naming what to do when the script has neither root
# nor password-less sudo (nothing may stop to ask for a password); WHAT
# says what needs root.
need_root() {
  [ "$(id -u)" = 0 ] && return 0
  command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null && return 0
  echo "$script: $1 needs root: run it as root, or give $(id -un) password-less sudo" \
    "(as root: echo '$(id -un) ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/$(id -un))" >&2
  exit 1
}

# as_root WHAT ARGS...: runs the script again as root with ARGS, through
# sudo, when a user started it; the machine's lock that a run lends it
# (MOVRA_MACHINE_LOCK) goes with it, which sudo's clean environment drops.
as_root() {
  need_root "$1"
  shift
  [ "$(id -u)" = 0 ] ||
    exec sudo -n ${MOVRA_MACHINE_LOCK:+env "MOVRA_MACHINE_LOCK=$MOVRA_MACHINE_LOCK"} "$0" "$@"
}

# root_do COMMAND...: runs one command as root, through sudo for a user.
root_do() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo -n "$@"; fi
}

# hand_back PATH...: what a script run through sudo made becomes the
# user's who ran sudo, so that they can build in it and remove it.
hand_back() {
  [ -z "$SUDO_UID" ] || chown -R "$SUDO_UID:$SUDO_GID" "$@" 2>/dev/null || true
}

# The Debian release this machine runs, by its code name.
machine_release() {
  (. /etc/os-release && [ -n "$VERSION_CODENAME" ] && echo "$VERSION_CODENAME") ||
    fail "/etc/os-release names no release (VERSION_CODENAME)"
}

# mmdebstrap_failure LOG RELEASE ARCH: one line saying why mmdebstrap
# failed, from its log: a release or an architecture the archive lacks,
# or the packages it could not serve; for any other reason, the log's end
# goes to standard error first.
mmdebstrap_failure() {
  local log=$1 release=$2 arch=$3 missing
  if grep -q 'does not have a Release file' "$log"; then
    echo "the archive has no release $release ($(sed -n "s/.*repository '\([^']*\)'.*does not have a Release file.*/\1/p" "$log" | head -n 1))"
  elif grep -q -e "doesn't support architecture '$arch'" -e "did not find any indices for architecture '$arch'" "$log"; then
    echo "the archive has no $arch packages of $release"
  elif missing=$(grep -E '^E: Failed to fetch .*\.deb +404' "$log" |
      sed -E 's|.*/([^/_]+)_[^/ ]*\.deb .*|\1|' | sort -u | tr '\n' ' ') && [ -n "$missing" ]; then
    echo "the archive cannot serve $(wc -w <<<"$missing") $arch packages of $release (404 Not Found): ${missing% }"
  else
    tail -n 20 "$log" >&2
    echo "mmdebstrap failed for $release $arch (log: ${log#"$top"/})"
  fi
}

# lines_of NAME COMMAND...: the lines COMMAND prints, as the array NAME;
# the script stops when COMMAND fails (process substitution would not).
lines_of() {
  local __lines
  __lines=$("${@:2}") || fail "$2 failed"
  mapfile -t "$1" <<<"$__lines"
}

# arch_field ARCH FIELD: one field of ARCH's line in scripts/arches (the
# names are in its last comment line); "-" when ARCH lacks it. Fails for
# an architecture or a field the table does not have.
arch_field() {
  awk -F '\t' -v arch="$1" -v field="$2" '
    /^#debian\t/ { sub(/^#/, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    /^#/ || NF == 0 { next }
    $1 == arch { if (!(field in col)) exit 2; print $col[field]; found = 1; exit }
    END { if (!found) exit 1 }' "$top/scripts/arches" ||
    fail "scripts/arches has no field '$2' for architecture '$1'"
}

# arches [FIELD]: the architectures of scripts/arches, one a line;
# with FIELD, only those whose FIELD is not "-".
arches() {
  awk -F '\t' -v field="$1" '
    /^#debian\t/ { sub(/^#/, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    /^#/ || NF == 0 { next }
    field == "" || $col[field] != "-" { print $1 }' "$top/scripts/arches"
}

# The binary packages that debian/control builds, one a line.
built_packages() {
  sed -n 's/^Package:[[:space:]]*//p' "$top/debian/control"
}
# A field's packages from a control file's stanzas, one list a stanza
# ended by "--": the first of each alternative, without versions,
# architectures, profiles or qualifiers; substitutions (${...}),
# autopkgtest's @ and the packages of movra's own source (built_packages)
# left out; debhelper-compat is debhelper's.
control_field() {
  local own
  own=$(built_packages)
  awk -v field="$1" '
    /^[^ \t#]/ { on = (tolower($0) ~ "^" tolower(field) ":") }
    /^$/ { print "--"; on = 0; next }
    on { sub("^[^ \t]*:", ""); print }
    END { print "--" }' "$2" |
    tr ',' '\n' | sed -e 's/|.*//' -e 's/([^)]*)//g' -e 's/\[[^]]*\]//g' -e 's/<[^>]*>//g' \
      -e 's/:[a-z]*//' -e 's/[[:space:]]//g' -e 's/^debhelper-compat$/debhelper/' |
    grep -v -e '^$' -e '^\$' -e '^@' | grep -vxF -e "$own"
}
# The packages of FIELD that every stanza naming it names: for the
# autopkgtests, what their stanzas share, not one test's own (the sound
# server).
control_common() {
  control_field "$1" "$2" | awk '
    $0 == "--" { if (n) { stanzas++; for (p in seen) count[p]++ } delete seen; n = 0; next }
    { seen[$0] = 1; n++ }
    END { for (p in count) if (count[p] == stanzas) print p }' | sort | tr '\n' ' '
}

# no_appstream_cache ROOT: apt in the root ROOT neither downloads
# AppStream's catalogue nor rebuilds its cache after every update
# (appstream's own apt hook): in a root of another architecture that is
# emulated work at each apt-get update, for a cache that no test reads
# (they validate the package's own metainfo file).
no_appstream_cache() {
  cat >"$1/etc/apt/apt.conf.d/99movra-no-appstream-cache" <<'EOF'
#clear APT::Update::Post-Invoke-Success;
Acquire::IndexTargets::deb::DEP-11::DefaultEnabled "false";
Acquire::IndexTargets::deb::DEP-11-icons-small::DefaultEnabled "false";
Acquire::IndexTargets::deb::DEP-11-icons::DefaultEnabled "false";
Acquire::IndexTargets::deb::DEP-11-icons-hidpi::DefaultEnabled "false";
EOF
}
