# SPDX-License-Identifier: GPL-2.0-or-later
"""Sound analysis: reading WAV files, their peak, length, onset and pitch,
the check that a capture holds the beep, and the ALSA device that plays at
the sound's own pace and captures what it plays."""
import array
import os
import struct
import sys

from .build import PACEDPCM

def alsa_capture(home, wav, channels=None, rate=None, plug=True):
    """Writes an ALSA configuration into the folder `home` (for HOME) whose
    default device plays at the sound's own pace, as a device does, and
    captures what it plays into the WAV file `wav` (ALSA's file plugin).
    With `channels` or `rate` the device is a card that plays only that
    many channels, or only at that rate, behind a plug as ALSA's default
    device is for such a card (unless `plug` is false): the capture is
    what the card was given."""
    if not PACEDPCM:
        raise AssertionError("no paced ALSA device for the tests: tests/fixtures/pacedpcm.c is built where "
                             "ALSA's development files are (libasound2-dev)")
    card = "type paced" + "".join(" %s %d" % (name, value) for name, value in
                                  (("channels", channels), ("rate", rate)) if value is not None)
    captured = 'type file slave.pcm { %s } file "%s" format "wav"' % (card, wav)
    if plug and (channels is not None or rate is not None):
        captured = "type plug slave.pcm { %s }" % captured
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write('pcm_type.paced { lib "%s" }\npcm.!default { %s }\n' % (PACEDPCM, captured))


def wav_samples(path):
    """A WAV file's samples, its channels, its rate and its full scale.
    The data runs to the end of the file, whatever its header says, since
    a capture that is still being written may not have its length in the
    header yet."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AssertionError("%s is no WAV file" % path)
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if chunk == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[pos + 8:pos + 24])
        elif chunk == b"data":
            samples = data[pos + 8:]
            break
        pos += 8 + size + (size & 1)
    else:
        raise AssertionError("%s has no sound data" % path)
    encoding, channels, rate, _, _, bits = fmt
    if encoding != 1 or bits not in (16, 32):
        raise AssertionError("%s: %d-bit samples of encoding %d" % (path, bits, encoding))
    values = array.array("h" if bits == 16 else "i")
    values.frombytes(samples[:len(samples) - len(samples) % values.itemsize])
    if sys.byteorder != "little":
        values.byteswap()
    return values, channels, rate, float(1 << (bits - 1))


def frames_of(values, channels):
    """Each frame's loudest sample, in magnitude: a capture of more
    channels than the sound has carries it on some of them only."""
    return [max(abs(v) for v in values[i:i + channels]) for i in range(0, len(values) - channels + 1, channels)]


def sound_of(path):
    """A WAV file's peak as a fraction of full scale, and how long its
    sound lasts above 5% of full scale, in seconds, and from when to when
    it sounds."""
    values, channels, rate, full = wav_samples(path)
    frames = frames_of(values, channels)
    peak = max(frames, default=0) / full
    loud = [i for i, v in enumerate(frames) if v > 0.05 * full]
    span = (loud[0] / rate, loud[-1] / rate) if loud else (0.0, 0.0)
    return peak, len(loud) / rate, span


def onset_of(path):
    """How loud a WAV file's sound is in its first millisecond above 5% of
    full scale, as a fraction of full scale: a sound whose fade-in was cut
    off starts louder than the whole one."""
    values, channels, rate, full = wav_samples(path)
    frames = frames_of(values, channels)
    start = next((i for i, v in enumerate(frames) if v > 0.05 * full), len(frames))
    return max(frames[start:start + rate // 1000], default=0) / full


def pitch_of(path):
    """The frequency of a WAV file's sound, in Hz, from where its loudest
    channel rises through zero while it sounds above 5% of full scale:
    the whole periods between the first rise and the last, over the time
    they take. A period that spans a gap in the sound (longer than half as
    much again as the median period) is left out: an emulated sound card
    that its machine left waiting plays the rest of the sound after a
    pause."""
    values, channels, rate, full = wav_samples(path)
    loudest = max(range(channels), key=lambda c: max((abs(v) for v in values[c::channels]), default=0))
    wave_ = values[loudest::channels]
    loud = [i for i, v in enumerate(wave_) if abs(v) > 0.05 * full]
    if not loud:
        return 0.0
    # Each rise at the fraction of a sample where the line between the two
    # samples crosses zero.
    rises = [i - 1 + -wave_[i - 1] / (wave_[i] - wave_[i - 1])
             for i in range(loud[0] + 1, loud[-1] + 1) if wave_[i - 1] < 0 <= wave_[i]]
    if len(rises) < 2:
        return 0.0
    periods = [b - a for a, b in zip(rises, rises[1:])]
    median = sorted(periods)[len(periods) // 2]
    whole = [p for p in periods if p <= 1.5 * median]
    return len(whole) * rate / sum(whole)


def assert_heard(test, captured, beep):
    """Fails unless the capture holds the beep: its peak, at least 90% of
    its sounding time, and its pitch. The peak is the beep's to 1e-4 of
    full scale at the beep's own rate, and to 1% of it from a card that
    was given the beep at another rate, the samples between the beep's
    being made anew. Returns the capture's peak and sounding time."""
    if not os.path.exists(captured) or os.path.getsize(captured) <= 44:
        raise test.failureException("nothing reached the audio device (%s): the launcher found no sink "
                                    "that plays on it (for ALSA, gstreamer1.0-alsa)" % captured)
    peak, seconds, span = sound_of(captured)
    beep_peak, beep_seconds, beep_span = sound_of(beep)
    resampled = wav_samples(captured)[2] != wav_samples(beep)[2]
    if abs(peak - beep_peak) > (0.01 * beep_peak if resampled else 1e-4):
        raise test.failureException("a peak of %.4f of full scale, not the beep's %.4f" % (peak, beep_peak))
    if seconds < 0.9 * beep_seconds:
        raise test.failureException("%.3f s of sound from %.3f s to %.3f s, not 90%% of the beep's %.3f s "
                                    "from %.3f s to %.3f s" % ((seconds,) + span + (beep_seconds,) + beep_span))
    pitch, beep_pitch = pitch_of(captured), pitch_of(beep)
    if abs(pitch - beep_pitch) > 0.005 * beep_pitch:
        raise test.failureException("a pitch of %.1f Hz, not the beep's %.1f Hz" % (pitch, beep_pitch))
    return peak, seconds
