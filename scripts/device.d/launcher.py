#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The device's launcher's side of the session bus.

  launcher.py SERVICE <LINES

Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS) and, for each line
it reads, calls top_application on SERVICE as the device's launcher calls
it: at the path "/" and SERVICE with its dots as slashes, on the interface
SERVICE, with auto-start on and no reply expected; with no argument for an
empty line, else with the line as its one string argument (RESTORE, when
the launcher wakes an application). After each call it asks the bus for
its id and waits for that answer: the bus takes a client's messages in
order, so the call has then reached the bus, routed or waiting for the
service's start. Then it prints "sent SERIAL" and reads on.

It stays connected until its input ends, as the launcher does: the bus
hands a service that it started only the calls of clients still connected.
What comes to it meanwhile is read and dropped (Bus serves a test's
service as well, handing it the calls it reads). Exits 0, or 1 with a line
on standard error when the bus cannot be reached or refuses it."""
import os
import select
import socket
import sys

import dbuswire as wire

BUS = dict(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus", interface="org.freedesktop.DBus")


def unescape(text):
    """A value of a D-Bus address, its %XX escapes undone."""
    out, i = bytearray(), 0
    while i < len(text):
        if text[i] == "%":
            out.append(int(text[i + 1:i + 3], 16))
            i += 3
        else:
            out += text[i].encode()
            i += 1
    return out.decode()


def connect(address):
    """A socket authenticated on the first unix: address that connects."""
    for part in address.split(";"):
        kind, _, rest = part.partition(":")
        keys = dict(item.split("=", 1) for item in rest.split(",") if "=" in item)
        if kind != "unix" or not ({"path", "abstract"} & keys.keys()):
            continue
        where = unescape(keys["path"]) if "path" in keys else "\0" + unescape(keys["abstract"])
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(where)
        except OSError:
            sock.close()
            continue
        sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        answer = b""
        while not answer.endswith(b"\r\n"):
            data = sock.recv(256)
            if not data:
                break
            answer += data
        if not answer.startswith(b"OK "):
            raise SystemExit("launcher.py: the bus refused to authenticate us: %r" % answer.strip())
        sock.sendall(b"BEGIN\r\n")
        return sock
    raise SystemExit("launcher.py: no session bus to connect to at %r" % address)


class Bus:
    def __init__(self, sock, on_call=None):
        self.sock, self.buffer, self.serial, self.on_call = sock, b"", 0, on_call

    def send(self, kind, flags=0, args=(), **fields):
        self.serial += 1
        self.sock.sendall(wire.marshal(kind, self.serial, flags, args, **fields))
        return self.serial

    def read(self):
        """Reads what the socket has now; the messages it completes."""
        data = self.sock.recv(65536)
        if not data:
            raise SystemExit("launcher.py: the bus closed our connection")
        self.buffer += data
        messages = []
        while len(self.buffer) >= 16 and len(self.buffer) >= wire.length(self.buffer[:16]):
            n = wire.length(self.buffer[:16])
            m = wire.parse(self.buffer[:n])
            self.buffer = self.buffer[n:]
            if m["type"] == wire.METHOD_CALL and self.on_call:
                self.on_call(m)
            messages.append(m)
        return messages

    def call_bus(self, member, *args):
        """A method of the bus itself, and its answer's arguments."""
        serial = self.send(wire.METHOD_CALL, 0, args, member=member, **BUS)
        while True:
            for m in self.read():
                if m["type"] in (wire.METHOD_RETURN, wire.ERROR) and m.get("reply_serial") == serial:
                    if m["type"] == wire.ERROR:
                        raise SystemExit("launcher.py: the bus answered %s with %s" % (member, m.get("error")))
                    return m["args"]


def main(argv):
    if len(argv) != 1:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    service = argv[0]
    path = "/" + service.replace(".", "/")
    bus = Bus(connect(os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")))
    bus.call_bus("Hello")
    pending = b""
    while True:
        ready, _, _ = select.select([0, bus.sock], [], [])
        if bus.sock in ready:
            bus.read()
        if 0 not in ready:
            continue
        data = os.read(0, 4096)
        if not data:
            return 0
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            argument = line.decode()
            serial = bus.send(wire.METHOD_CALL, wire.NO_REPLY_EXPECTED, (argument,) if argument else (),
                              path=path, interface=service, member="top_application", destination=service)
            bus.call_bus("GetId")
            print("sent %d" % serial, flush=True)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
