"""Recording files (.dat) as Morvik and `dq4410 record` write them."""

import dataclasses
import os
import struct

import numpy as np

from .card import to_volts

HEADER_LENGTH = 24
MAGIC = 0xE0014410


@dataclasses.dataclass
class Recording:
    """A recording: its header and its codes as a read-only memmap of
    (scans × channels) raw codes. An incomplete last scan is left out."""

    path: str
    first_channel: int
    last_channel: int
    range_code: int
    rate: int
    codes: np.ndarray

    @property
    def channels(self):
        return range(self.first_channel, self.last_channel + 1)

    @property
    def scans(self):
        return self.codes.shape[0]

    def volts(self, start=0, stop=None):
        """Scans start..stop in volts (scans × channels), through the library."""
        return to_volts(self.codes[start:stop], self.range_code)


def read_dat(path):
    """Open a recording. Raises ValueError when the file is not one."""
    path = os.fspath(path)
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        raw = f.read(HEADER_LENGTH)
    if len(raw) < HEADER_LENGTH:
        raise ValueError(f"{path}: shorter than a recording's header")
    length, magic, first, last, range_code, rate = struct.unpack("<6I", raw)
    if length != HEADER_LENGTH or magic != MAGIC:
        raise ValueError(f"{path}: not a DQ4410 recording")
    if first > last or last > 15:
        raise ValueError(f"{path}: channels {first}..{last} outside 0..15")
    n = last - first + 1
    scans = (size - HEADER_LENGTH) // (4 * n)
    if scans == 0:
        codes = np.empty((0, n), dtype="<u4")
    else:
        codes = np.memmap(path, dtype="<u4", mode="r", offset=HEADER_LENGTH, shape=(scans, n))
    return Recording(path, first, last, range_code, rate, codes)
