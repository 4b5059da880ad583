# SPDX-License-Identifier: GPL-2.0-or-later
"""A private session bus for the tests, with the limits of an ordinary
one, and the descriptor limit its clients need."""
import os
import resource
import subprocess
import tempfile

def raise_descriptor_limit():
    """Descriptors sent over a unix socket and not yet received count
    against one budget per user, machine-wide, and a send fails once that
    budget is past the sender's soft RLIMIT_NOFILE (1024 in a usual
    session): the tests' bus clients send descriptors by the thousand, and
    every test that one user runs at the same time shares the budget. The
    soft limit goes up to the hard one, for the tests and all they start."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard != resource.RLIM_INFINITY:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


raise_descriptor_limit()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  {anonymous}
  {servicedirs}
  <!-- the limits of an ordinary session bus -->
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Bus:
    """A private session bus; service_dir makes it start services. With
    anonymous, clients whose user it cannot tell may connect too: a program
    in a user namespace of its own claims to be root there, which the bus,
    outside, sees as another user."""

    def __init__(self, service_dir=None, env=None, anonymous=False):
        self.dir = tempfile.TemporaryDirectory(prefix="movra-bus-")
        config = os.path.join(self.dir.name, "bus.conf")
        dirs = "<servicedir>%s</servicedir>" % service_dir if service_dir else ""
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=self.dir.name, servicedirs=dirs,
                                      anonymous="<auth>ANONYMOUS</auth><allow_anonymous/>" if anonymous else ""))
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                      "--print-address=1"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def output(self):
        """What the services it started printed, once it has ended."""
        self.kill()
        return self.proc.stdout.read()

    def close(self):
        self.kill()
        self.proc.stdout.close()
        self.dir.cleanup()
