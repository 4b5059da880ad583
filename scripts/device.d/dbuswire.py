# SPDX-License-Identifier: GPL-2.0-or-later
"""D-Bus messages as they go over the wire, for the launcher in the
emulated machine (launcher.py), the host's judge of the bus's capture
(judge.py) and their test: the fixed header, the header fields, and bodies
of basic types. Strings, object paths, signatures, bytes and 32-bit
integers only: what the launcher sends and the judge reads."""
import struct

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
NO_REPLY_EXPECTED, NO_AUTO_START = 0x1, 0x2
# The header fields by code, and the type of each.
FIELDS = {1: "path", 2: "interface", 3: "member", 4: "error", 5: "reply_serial",
          6: "destination", 7: "sender", 8: "signature"}
FIELD_TYPES = {"path": "o", "reply_serial": "u", "signature": "g"}


def align(n, to):
    return (n + to - 1) // to * to


def read_value(data, pos, code, order):
    """One value of a basic type at pos: the value and the position after it."""
    if code == "g":
        n = data[pos]
        return data[pos + 1:pos + 1 + n].decode(), pos + n + 2
    if code in "so":
        pos = align(pos, 4)
        (n,) = struct.unpack_from(order + "I", data, pos)
        return data[pos + 4:pos + 4 + n].decode(), pos + n + 5
    if code in "ui":
        pos = align(pos, 4)
        return struct.unpack_from(order + ("I" if code == "u" else "i"), data, pos)[0], pos + 4
    if code == "y":
        return data[pos], pos + 1
    raise ValueError("a value of type %r" % code)


def write_value(out, code, value):
    """Appends one value of a basic type to the bytearray out, which holds
    the message from its first byte, so that alignment is the message's."""
    if code == "g":
        out += bytes([len(value)]) + value.encode() + b"\0"
        return
    out.extend(bytes(-len(out) % 4))
    if code in "so":
        out += struct.pack("<I", len(value.encode())) + value.encode() + b"\0"
    else:
        out += struct.pack("<I" if code == "u" else "<i", value)


def length(head):
    """The whole length of the message whose first 16 bytes are head."""
    order = {b"l": "<", b"B": ">"}[head[:1]]
    body_length, _, fields_length = struct.unpack_from(order + "III", head, 4)
    return align(16 + fields_length, 8) + body_length


def parse(data):
    """A message's type, flags, serial, header fields by name and, when its
    body is of basic types, its arguments (else None)."""
    order = {b"l": "<", b"B": ">"}[data[:1]]
    body_length, serial, fields_length = struct.unpack_from(order + "III", data, 4)
    m = {"type": data[1], "flags": data[2], "serial": serial}
    pos, end = 16, 16 + fields_length
    while pos < end:
        pos = align(pos, 8)
        code = data[pos]
        signature, pos = read_value(data, pos + 1, "g", order)
        value, pos = read_value(data, pos, signature, order)
        if code in FIELDS:
            m[FIELDS[code]] = value
    start = align(end, 8)
    pos, args = start, []
    try:
        for code in m.get("signature", ""):
            value, pos = read_value(data, pos, code, order)
            args.append(value)
        m["args"] = tuple(args)
    except ValueError:
        m["args"] = None
    if pos > start + body_length:
        raise ValueError("a message shorter than its arguments")
    return m


def marshal(kind, serial, flags=0, args=(), **fields):
    """A little-endian message; args are strings or unsigned 32-bit
    integers, fields by name."""
    codes = {name: code for code, name in FIELDS.items()}
    types = "".join("u" if isinstance(value, int) else "s" for value in args)
    if args:
        fields["signature"] = types
    out = bytearray(16)
    for name, value in fields.items():
        out.extend(bytes(-len(out) % 8))
        code = FIELD_TYPES.get(name, "s")
        out += bytes([codes[name], 1]) + code.encode() + b"\0"
        write_value(out, code, value)
    fields_length = len(out) - 16
    out.extend(bytes(-len(out) % 8))
    body = bytearray()
    for code, value in zip(types, args):
        write_value(body, code, value)
    out[:16] = struct.pack("<cBBBIII", b"l", kind, flags, 1, len(body), serial, fields_length)
    return bytes(out + body)
