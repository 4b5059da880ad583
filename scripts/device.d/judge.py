#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The host's judgement of a run of the emulated machine.

  judge.py sound HEARD BEEP ARCH SECONDS MEMORY LEAST
      The beep in the recording HEARD against the packaged BEEP: its peak,
      how long it sounds above 5% of full scale and its pitch. Exits 3 when
      the beep's fade-in alone came out cut, 1 for any other fault.
  judge.py bus CAPTURE SERVICE ARCH
      The launcher's calls in the bus monitor's capture (pcap, as
      dbus-monitor --pcap writes it): top_application on SERVICE twice,
      auto-start on and no reply expected, the first with no argument, the
      second with RESTORE; and no reply to them, from movra or anyone.

Each fault is one line on standard error naming what it judged."""
import os
import struct
import sys

from dbuswire import ERROR, METHOD_CALL, METHOD_RETURN, NO_AUTO_START, NO_REPLY_EXPECTED, SIGNAL, parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))



class Fault(Exception):
    def __init__(self, why, status=1):
        super().__init__(why)
        self.status = status


def capture(path):
    """The messages of a pcap file of link type D-Bus (231), in order."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        raise Fault("the bus capture %s has no pcap header" % path)
    order = {0xa1b2c3d4: "<", 0xd4c3b2a1: ">"}.get(struct.unpack_from("<I", data)[0])
    if not order or struct.unpack_from(order + "I", data, 20)[0] != 231:
        raise Fault("the bus capture %s is no pcap file of D-Bus messages" % path)
    messages, pos = [], 24
    while pos + 16 <= len(data):
        length = struct.unpack_from(order + "I", data, pos + 8)[0]
        pos += 16
        if pos + length > len(data):
            raise Fault("the bus capture %s ends inside a message" % path)
        messages.append(parse(data[pos:pos + length]))
        pos += length
    return messages


def judge_bus(messages, service):
    """The launcher's two calls and movra's replies: a line saying what was
    seen, or Fault."""
    path = "/" + service.replace(".", "/")
    calls = [m for m in messages if m["type"] == METHOD_CALL and m.get("member") == "top_application"
             and m.get("destination") == service]
    if len(calls) != 2:
        raise Fault("the bus saw %d call(s) of top_application on %s, not the launcher's two"
                    % (len(calls), service))
    for call, args, what in zip(calls, ((), ("RESTORE",)), ("the launcher's call", "the RESTORE call")):
        if not call["flags"] & NO_REPLY_EXPECTED:
            raise Fault("%s of top_application expects a reply: its no-reply flag is not set" % what)
        if call["flags"] & NO_AUTO_START:
            raise Fault("%s of top_application has auto-start off" % what)
        if (call.get("path"), call.get("interface")) != (path, service):
            raise Fault("%s went to path %s, interface %s, not %s, %s"
                        % (what, call.get("path"), call.get("interface"), path, service))
        if call["args"] != args:
            raise Fault("%s had the arguments %r, not %r" % (what, call["args"], args))
    # movra's connections: the owners the bus gave the name to.
    owners = {m["args"][2] for m in messages
              if m["type"] == SIGNAL and m.get("sender") == "org.freedesktop.DBus"
              and m.get("member") == "NameOwnerChanged" and m["args"] and m["args"][0] == service
              and m["args"][2]}
    if not owners:
        raise Fault("the bus never gave %s an owner" % service)
    asked = {(c["sender"], c["serial"]) for c in calls}
    replies = [m for m in messages if m["type"] in (METHOD_RETURN, ERROR)
               and (m.get("sender") in owners or (m.get("destination"), m.get("reply_serial")) in asked)]
    if replies:
        first = replies[0]
        raise Fault("%d repl%s to the launcher's no-reply calls, the first %s from %s to %s"
                    % (len(replies), "y" if len(replies) == 1 else "ies",
                       first.get("error", "a method return"), first.get("sender"), first.get("destination")))
    return ("the launcher's two calls of top_application, no reply expected (the second with RESTORE): "
            "movra's replies 0")


def judge_sound(heard, beep):
    """The beep in the recording: a line of its figures, or Fault."""
    from movratest import onset_of, pitch_of, sound_of
    if not os.path.exists(heard) or os.path.getsize(heard) <= 44:
        raise Fault("the sound card recorded nothing")
    peak, length, span = sound_of(heard)
    beep_peak, beep_length, beep_span = sound_of(beep)
    if peak <= 0.05:
        raise Fault("the recording is silent: a peak of %.4f of full scale" % peak)
    # One beep, whole: as long as the packaged one to the sample rates'
    # resolution, at its level. A beep in two pieces passes: an emulated
    # machine that the host holds up for longer than the card's buffer
    # leaves a gap in the card's output, which runs in real time, and the
    # figures show it, its span being longer than the beep's.
    if abs(length - beep_length) > 0.002:
        short = "%.4f s of sound from %.4f s to %.4f s, not the beep's %.4f s" % ((length,) + span + (beep_length,))
        # Up to 10 ms short, starting louder than the beep does: its
        # fade-in was cut. dmix starts a stream just ahead of the card, and
        # a machine that the host holds up just then can still lose the
        # stream's first milliseconds to the emulated card.
        if beep_length - 0.010 <= length < beep_length and onset_of(heard) > 1.5 * onset_of(beep):
            raise Fault(short + ", its start cut", 3)
        raise Fault(short)
    if abs(peak - beep_peak) > 0.01 * beep_peak:
        raise Fault("a peak of %.4f of full scale, not the beep's %.4f" % (peak, beep_peak))
    pitch, beep_pitch = pitch_of(heard), pitch_of(beep)
    if abs(pitch - beep_pitch) > 0.005 * beep_pitch:
        raise Fault("a pitch of %.1f Hz, not the beep's %.1f Hz" % (pitch, beep_pitch))
    return ("heard %.4f s above 5%% of full scale (beep %.4f s) from %.3f s to %.3f s (beep %.4f s), "
            "peak %.4f (beep %.4f), pitch %.1f Hz (beep %.1f Hz)"
            % (length, beep_length, span[0], span[1], beep_span[1] - beep_span[0], peak, beep_peak,
               pitch, beep_pitch))


def main(argv):
    if len(argv) == 7 and argv[0] == "sound":
        heard, beep, arch, seconds, memory, least = argv[1:]
        where = "recording: build/device/heard-%s.wav" % arch
        judge = lambda: "%s; started by the bus for the launcher's call, window shown, status 0; " \
            "at least %.0f MiB of %s MiB available; machine ran %s s" \
            % (judge_sound(heard, beep), int(least) / 1024, memory, seconds)
    elif len(argv) == 4 and argv[0] == "bus":
        capture_path, service, arch = argv[1:]
        where = "bus capture: %s" % capture_path
        judge = lambda: judge_bus(capture(capture_path), service)
    else:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        print("%s: %s" % (arch, judge()))
    except Fault as fault:
        print("scripts/device %s: %s (%s)" % (arch, fault, where), file=sys.stderr)
        return fault.status
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
