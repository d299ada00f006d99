"""Recording files (.dat) as Morvik and `dq4410 record` write them."""

from __future__ import annotations

import os
import stat
import struct
import warnings
from typing import Any, Optional, Sequence, Union

import numpy as np

from ._card_model import AI_CHANNELS
from ._errors import FileError, FileTypeError
from .card import RANGE_LABELS, _check_order, to_volts

# The layout's constants; the tests check them against the C++ module that
# Morvik and dq4410 write and read recordings with.
HEADER_LENGTH = 24
MAGIC = 0xE0014410
MAX_CHANNELS = AI_CHANNELS  # channels 0..15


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
        # Bytes after the last whole scan that were left out (read_dat).
        self.trailing_bytes = 0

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

    @property
    def times(self) -> np.ndarray:
        """Seconds of each scan since the first one (float64, one per scan);
        empty for a rate of 0."""
        if not self.rate:
            return np.empty(0)
        return np.arange(self.scans, dtype=np.float64) / float(self.rate)

    def save(self, path: Union[str, "os.PathLike[str]"], format: Optional[str] = None, start: int = 0,
             stop: Optional[int] = None, channels: Optional[Sequence[int]] = None, overwrite: bool = False) -> str:
        """Write scans start..stop (all by default) of `channels` (all by
        default) to `path` as "csv", "tsv", "wav" (32-bit float), "sr" (a
        sigrok session: PulseView, sigrok-cli), "h5" (HDF5) or "dat"; by
        default the format of path's extension. Written by the same writers
        as `dq4410 dat export` (through that command), so every program writes
        a format alike. An existing file is replaced only with overwrite=True.
        Returns the path written."""
        from ._export import export_recording
        return export_recording(self, os.fspath(path), format, start, stop, channels, overwrite)

    def to_hdf5(self, path: Union[str, "os.PathLike[str]"], **kwargs: Any) -> str:
        """save(path, format="h5", ...): the raw codes as dataset "codes"
        (scans × channels) with volts = codes * scale_factor + add_offset."""
        return self.save(path, format="h5", **kwargs)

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


class TruncatedWarning(UserWarning):
    """A recording ends in an incomplete scan (a run cut short by a power
    cut or a full disk): its whole scans are read, the rest is left out."""


def read_dat(path: Union[str, "os.PathLike[str]"], order: str = "channels") -> Recording:
    """Open a recording. `order`: "channels" (codes are channels × scans, as
    AnalogInput.read() gives) or "scans" (scans × channels, the file's order).

    Raises FileError when the file cannot be opened (missing, a directory,
    no permission: the system's reason in the detail, the OSError as its
    __cause__) or is not a regular file (a FIFO is refused without waiting
    for a writer), FileTypeError (a FileError and a ValueError) when it is
    not a recording or shorter than a recording's header. An incomplete last
    scan is left out with a TruncatedWarning that says how many bytes were
    ignored (also in Recording.trailing_bytes)."""
    _check_order(order)
    path = os.fspath(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise FileError(-20062, detail=f"{path}: {e.strerror}") from e
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            what = "a directory" if stat.S_ISDIR(mode) else "not a regular file"
            raise FileError(-20062, detail=f"{path}: {what}")
        f = os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    with f:
        try:
            raw = f.read(HEADER_LENGTH)
        except OSError as e:
            raise FileError(-20062, detail=f"{path}: {e.strerror}") from e
        if len(raw) < HEADER_LENGTH:
            raise FileTypeError(-20063, detail=(f"{path}: {len(raw)} bytes, shorter than a recording's "
                                                f"{HEADER_LENGTH}-byte header"))
        length, magic, first, last, range_code, rate = struct.unpack("<6I", raw)
        if length != HEADER_LENGTH or magic != MAGIC:
            raise FileTypeError(-20063, detail=f"{path}: not a DQ4410 recording")
        if first > last or last > MAX_CHANNELS - 1:
            raise FileTypeError(-20063,
                                detail=f"{path}: channels {first}..{last} outside 0..{MAX_CHANNELS - 1}")
        n = last - first + 1
        # A size below the header's (as under /proc) holds no scans.
        data_bytes = max(0, os.fstat(f.fileno()).st_size - HEADER_LENGTH)
        scans = data_bytes // (4 * n)
        trailing = data_bytes - scans * 4 * n
        if scans == 0:
            codes = np.empty((0, n), dtype="<u4")
        else:
            codes = np.memmap(f, dtype="<u4", mode="r", offset=HEADER_LENGTH, shape=(scans, n))
    if trailing:
        warnings.warn(TruncatedWarning(f"{path}: the last {trailing} bytes are an incomplete scan and were "
                                       f"ignored ({scans} whole scans read)"), stacklevel=2)
    if order == "channels":
        codes = codes.T
    rec = Recording(path, first, last, range_code, rate, codes, order)
    rec.trailing_bytes = trailing
    return rec
