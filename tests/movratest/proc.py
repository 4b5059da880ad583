# SPDX-License-Identifier: GPL-2.0-or-later
"""What /proc says of a process: its descriptors, its memory, its CPU
time."""
import os

def open_files(pid):
    """What the process's descriptors name, by descriptor."""
    fds = "/proc/%d/fd" % pid
    return {fd: os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)}


def status_kib(pid, field):
    """A figure of /proc/PID/status, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def cpu_seconds(pid):
    """The CPU time the process has used, user and system, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
