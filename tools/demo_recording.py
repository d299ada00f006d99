#!/usr/bin/env python3
"""Writes a long demo recording for the replay window's pictures: one
channel, 60 s at 250 kHz (15 M scans, 60 MB), a 0.5 Hz sawtooth between
-8 V and +8 V with a single sample of +9.5 V at 37.123456 s.

    tools/demo_recording.py long.dat
    Morvik --fit-all --screenshot docs/replay_fit_all.png long.dat
"""
import array
import struct
import sys


def code(volts):
    """The code of a voltage on the -10..+10 V range."""
    return max(0, min(8191, int(round((volts + 10.0) / 20.0 * 8191))))


def main(path):
    rate = 250000
    scans = 60 * rate
    period = 2 * rate
    codes = array.array("I", [0]) * scans
    for j in range(scans):
        codes[j] = code(-8.0 + 16.0 * (j % period) / period)
    codes[int(37.123456 * rate)] = code(9.5)
    if sys.byteorder != "little":
        codes.byteswap()
    with open(path, "wb") as f:
        f.write(struct.pack("<6I", 24, 0xE0014410, 0, 0, 1, rate))
        codes.tofile(f)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: demo_recording.py FILE.dat")
    main(sys.argv[1])
