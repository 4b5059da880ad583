# SPDX-License-Identifier: GPL-2.0-or-later
"""A relay between one client and the session bus for the tests: it passes
everything on both ways, and ahead of each of the client's calls to the bus
itself it sends the client a forged answer, an error that claims to come
from another client. A client that takes a reply by its serial alone takes
the forgery for the bus's answer. It can also stop reading what the client
sends, as a bus that is slow to take it does, while it goes on reading the
bus: what the client does not read meanwhile waits in the relay. And it
can hold what the bus sends from the client's call of one of the bus's
methods on, as a bus that is slow to answer does."""
import fcntl
import os
import queue
import socket
import struct
import termios
import tempfile
import threading

BUS_NAME = "org.freedesktop.DBus"
FORGED_SENDER = ":1.9999"
FORGED_ERROR = "org.freedesktop.DBus.Error.AccessDenied"


def pad(data, n):
    return data + b"\0" * (-len(data) % n)


def message_length(buf):
    """The length of the message at the start of buf, or None when its fixed
    header is not all there yet."""
    if len(buf) < 16:
        return None
    order = "<" if buf[:1] == b"l" else ">"
    body, _, fields = struct.unpack(order + "III", buf[4:16])
    return 16 + fields + (-fields % 8) + body


def header_fields(msg):
    """A message's header fields of the types the bus's calls use, by code."""
    order = "<" if msg[:1] == b"l" else ">"
    (size,) = struct.unpack(order + "I", msg[12:16])
    pos, end, fields = 16, 16 + size, {}
    while pos < end:
        pos += -pos % 8
        code, length = msg[pos], msg[pos + 1]
        signature = msg[pos + 2:pos + 2 + length]
        pos += 3 + length
        if signature in (b"s", b"o"):
            pos += -pos % 4
            (n,) = struct.unpack(order + "I", msg[pos:pos + 4])
            fields[code] = msg[pos + 4:pos + 4 + n].decode()
            pos += 5 + n
        elif signature == b"g":
            fields[code] = msg[pos + 1:pos + 1 + msg[pos]].decode()
            pos += 2 + msg[pos]
        elif signature == b"u":
            pos += -pos % 4
            (fields[code],) = struct.unpack(order + "I", msg[pos:pos + 4])
            pos += 4
        else:
            raise ValueError("header field of type %r" % signature)
    return fields


def forged_error(reply_serial, serial):
    """An error, little-endian, answering the call of that serial."""
    def field(code, signature, value):
        if signature == "u":
            data = struct.pack("<I", value)
        elif signature == "g":
            data = bytes([len(value)]) + value.encode() + b"\0"
        else:
            data = struct.pack("<I", len(value)) + value.encode() + b"\0"
        head = bytes([code, 1]) + signature.encode() + b"\0"
        return head + (b"\0" * (-len(head) % 4) if signature != "g" else b"") + data
    text = b"forged"
    body = struct.pack("<I", len(text)) + text + b"\0"
    fields = b""
    for item in [field(4, "s", FORGED_ERROR), field(5, "u", reply_serial), field(7, "s", FORGED_SENDER),
                 field(8, "g", "s")]:
        fields = pad(fields, 8) + item
    head = struct.pack("<cBBBIII", b"l", 3, 1, 1, len(body), serial, len(fields))
    return pad(head + fields, 8) + body


class BusRelay:
    """Listens on a socket of its own (address) for one client and relays it
    to the bus at bus_address (a unix:path= address). forged counts the
    forgeries sent, from_bus_messages the messages read from the bus and
    delivered those the client has taken."""

    def __init__(self, bus_address):
        path = dict(p.split("=", 1) for p in bus_address.split(":", 1)[1].split(","))["path"]
        self.dir = tempfile.TemporaryDirectory(prefix="movra-relay-")
        socket_path = os.path.join(self.dir.name, "bus")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(socket_path)
        self.listener.listen(1)
        self.address = "unix:path=" + socket_path
        self.bus_path = path
        self.forged = 0
        self.from_bus_messages = 0
        self.delivered = 0
        self.reading = threading.Event()
        self.reading.set()
        self.to_client = queue.Queue()
        # What the bus sends goes on to the client while answering is set.
        self.answering = threading.Event()
        self.answering.set()
        self.held_method = None
        self.asked = threading.Event()
        self.began = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        self.client, _ = self.listener.accept()
        self.bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.bus.connect(self.bus_path)
        threading.Thread(target=self.from_bus, daemon=True).start()
        threading.Thread(target=self.deliver, daemon=True).start()
        self.from_client()

    def hold(self):
        """Stops reading what the client sends, until release()."""
        self.reading.clear()

    def release(self):
        self.reading.set()

    def unread(self):
        """How many bytes the client sent that the relay has not read."""
        return struct.unpack("i", fcntl.ioctl(self.client, termios.FIONREAD, b"\0" * 4))[0]

    def hold_answers(self, method):
        """From the client's call of the bus's METHOD on, passes on nothing
        of what the bus sends, until release_answers(); asked is set once
        that call has gone to the bus."""
        self.held_method = method

    def release_answers(self):
        self.answering.set()

    def send_client(self, data):
        with self.lock:
            self.client.sendall(data)

    def deliver(self):
        """Passes on what was read from the bus, as the client takes it,
        until the bus has closed its end."""
        try:
            while (data := self.to_client.get()) is not None:
                self.answering.wait()
                self.send_client(data)
                self.delivered += 1
            self.client.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def from_client(self):
        buf, serial = b"", 0x7fff0000
        while True:
            self.reading.wait()
            try:
                data = self.client.recv(65536)
                if not data:
                    self.bus.shutdown(socket.SHUT_WR)
            except OSError:
                data = b""
            if not data:
                return
            buf += data
            if not self.began.is_set():
                # The authentication's lines, up to and with BEGIN.
                end = buf.find(b"BEGIN\r\n")
                self.bus.sendall(buf if end < 0 else buf[:end + 7])
                buf = b"" if end < 0 else buf[end + 7:]
                if end < 0:
                    continue
                self.began.set()
            while (n := message_length(buf)) is not None and len(buf) >= n:
                msg, buf = buf[:n], buf[n:]
                fields = header_fields(msg)
                if msg[1] == 1 and fields.get(6) == BUS_NAME:
                    serial += 1
                    order = "<" if msg[:1] == b"l" else ">"
                    # In line with what the bus sends the client, ahead of
                    # the bus's own answer: reading the client never waits
                    # for the client to read.
                    self.to_client.put(forged_error(struct.unpack(order + "I", msg[8:12])[0], serial))
                    self.forged += 1
                    if fields.get(3) == self.held_method:
                        self.answering.clear()
                        self.bus.sendall(msg)
                        self.asked.set()
                        continue
                self.bus.sendall(msg)

    def from_bus(self):
        buf = b""
        while True:
            try:
                data = self.bus.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.to_client.put(None)
                return
            buf += data
            if not self.began.is_set():
                # The bus answers the authentication line by line.
                self.send_client(buf)
                buf = b""
                continue
            while (n := message_length(buf)) is not None and len(buf) >= n:
                self.to_client.put(buf[:n])
                self.from_bus_messages += 1
                buf = buf[n:]

    def close(self):
        self.reading.set()
        self.answering.set()
        self.to_client.put(None)
        for s in ("client", "bus"):
            if hasattr(self, s):
                getattr(self, s).close()
        self.listener.close()
        self.dir.cleanup()
