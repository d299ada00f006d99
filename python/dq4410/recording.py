"""Recording files (.dat) as Morvik and `dq4410 record` write them."""

from __future__ import annotations

import os
import stat
import struct
from typing import Optional, Union

import numpy as np

from ._errors import FileError, FileTypeError
from .card import RANGE_LABELS, _check_order, to_volts

# The layout's constants; the tests check them against the C++ module that
# Morvik and dq4410 write and read recordings with.
HEADER_LENGTH = 24
MAGIC = 0xE0014410
MAX_CHANNELS = 16  # channels 0..15


class Recording:
    """A recording: its header and its codes, a read-only memmap of raw
    codes (nothing is read before it is used). `codes` is channels × scans
    like AnalogInput.read(), or scans × channels (the file's own order) when
    opened with order="scans". An incomplete last scan is left out."""

    def __init__(self, path: str, first_channel: int, last_channel: int, range_code: int, rate: int,
                 codes: np.ndarray, order: str = "channels"):
        self.path = path
        self.first_channel = first_channel
        self.last_channel = last_channel
        self.range_code = range_code
        self.rate = rate
        self.order = order
        self.codes = codes

    @property
    def channels(self) -> range:
        """The recorded channels."""
        return range(self.first_channel, self.last_channel + 1)

    @property
    def scans(self) -> int:
        """Whole scans in the file."""
        return self.codes.shape[1] if self.order == "channels" else self.codes.shape[0]

    @property
    def duration(self) -> Optional[float]:
        """Seconds of data (None for a rate of 0)."""
        return self.scans / self.rate if self.rate else None

    def volts(self, start: int = 0, stop: Optional[int] = None) -> np.ndarray:
        """Scans start..stop in volts, in the same orientation as `codes`
        (through the library's conversion)."""
        if self.order == "channels":
            return to_volts(self.codes[:, start:stop], self.range_code)
        return to_volts(self.codes[start:stop], self.range_code)

    def __repr__(self) -> str:
        return (f"<dq4410.Recording {self.path!r}: channels {self.first_channel}-{self.last_channel}, "
                f"range {RANGE_LABELS.get(self.range_code, self.range_code)}, {self.rate} samples/s per "
                f"channel, {self.scans} scans, codes {'×'.join(map(str, self.codes.shape))} ({self.order})>")


def read_dat(path: Union[str, "os.PathLike[str]"], order: str = "channels") -> Recording:
    """Open a recording. `order`: "channels" (codes are channels × scans, as
    AnalogInput.read() gives) or "scans" (scans × channels, the file's order).

    Raises FileTypeError (a ValueError) when the file is not a recording and
    FileError when it is not a regular file (a FIFO is refused without
    waiting for a writer); OSError when the system cannot open it."""
    _check_order(order)
    path = os.fspath(path)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise FileError(-20062, detail=f"{path}: not a regular file")
        raw = f.read(HEADER_LENGTH)
        if len(raw) < HEADER_LENGTH:
            raise FileTypeError(-20063, detail=f"{path}: shorter than a recording's header")
        length, magic, first, last, range_code, rate = struct.unpack("<6I", raw)
        if length != HEADER_LENGTH or magic != MAGIC:
            raise FileTypeError(-20063, detail=f"{path}: not a DQ4410 recording")
        if first > last or last > MAX_CHANNELS - 1:
            raise FileTypeError(-20063,
                                detail=f"{path}: channels {first}..{last} outside 0..{MAX_CHANNELS - 1}")
        n = last - first + 1
        # A size below the header's (as under /proc) holds no scans.
        scans = max(0, (os.fstat(fd).st_size - HEADER_LENGTH) // (4 * n))
        if scans == 0:
            codes = np.empty((0, n), dtype="<u4")
        else:
            codes = np.memmap(f, dtype="<u4", mode="r", offset=HEADER_LENGTH, shape=(scans, n))
    if order == "channels":
        codes = codes.T
    return Recording(path, first, last, range_code, rate, codes, order)
