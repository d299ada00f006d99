"""An open card and its analog inputs, analog outputs and digital lines."""

import ctypes
import math

import numpy as np

from ._library import HANDLE, INVALID_HANDLE, Error, api, check

# Input ranges: label → the library's range code.
AI_RANGES = {
    "±5V": 0, "±10V": 1, "±2.5V": 2, "0-10V": 3,
    "+-5V": 0, "+-10V": 1, "+-2.5V": 2, "0..10V": 3,
}
TERMINALS = {"se": 0, "single-ended": 0, "diff": 1, "differential": 1}

_builtin_range = range  # configure() takes an argument called "range"
_READ_GROUPED = 0  # the library's fill mode: channel after channel
_TIMEOUT_STATUS = -20019


def device_count():
    """Number of cards present."""
    n = ctypes.c_uint(0)
    check(api().GetDeviceCount(ctypes.byref(n)))
    return n.value


def open(index=0):  # noqa: A001 - the package's entry point, as in "dq4410.open"
    """Open card `index`; use as `with dq4410.open(0) as card:`."""
    return Card(index)


def to_volts(codes, range_code):
    """Raw codes (any shape) to volts with the library's own conversion."""
    codes = np.ascontiguousarray(codes, dtype=np.uint32)
    volts = np.empty(codes.shape, dtype=np.float64)
    flat_in, flat_out = codes.reshape(-1), volts.reshape(-1)
    converted = ctypes.c_uint(0)
    step = 1 << 30
    for start in range(0, flat_in.size, step):
        n = min(step, flat_in.size - start)
        check(api().AI_ConvLsbToVolt(int(range_code), flat_in[start:].ctypes.data, n,
                                     flat_out[start:].ctypes.data, n, ctypes.byref(converted)))
    if flat_in.size == 0:
        # A bad range is still an error when there is nothing to convert.
        dummy_in, dummy_out = np.zeros(1, dtype=np.uint32), np.zeros(1)
        check(api().AI_ConvLsbToVolt(int(range_code), dummy_in.ctypes.data, 0, dummy_out.ctypes.data, 0,
                                     ctypes.byref(converted)))
    return volts


class Card:
    """One open card. Closing it stops whatever runs on it."""

    def __init__(self, index=0):
        self.index = index
        handle = HANDLE(INVALID_HANDLE)
        check(api().DeviceOpen(int(index), ctypes.byref(handle)))
        self._handle = handle
        self.ai = AnalogInput(self)
        self.ao = [AnalogOutput(self, ch) for ch in range(4)]
        self.dio = DigitalIO(self)

    @property
    def handle(self):
        if self._handle is None:
            raise ValueError("the card is closed")
        return self._handle

    def _stop_run(self, handle):
        """AI_Stop on `handle` while this card still has it: once the card is
        closed the number may already be the handle of a card opened since."""
        if self._handle is handle:
            api().AI_Stop(handle)

    def close(self):
        if self._handle is not None:
            handle, self._handle = self._handle, None
            check(api().DeviceClose(handle))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class AnalogInput:
    """The card's 16 analog inputs, acquired in scans of consecutive channels."""

    def __init__(self, card):
        self._card = card
        self.first = self.last = None
        self.range_code = None
        self.rate = None

    @property
    def channels(self):
        return range(self.first, self.last + 1) if self.first is not None else range(0)

    def configure(self, channels=range(1), range="±10V", rate=None, terminal="se"):
        """Claim the card's analog input and set the channels (an int or consecutive
        ints), the range (a label of AI_RANGES or the library's code) and the
        terminal configuration. `rate` (samples/s per channel) runs timed
        acquisitions; without it each read runs at the card's default clock."""
        chans = [channels] if isinstance(channels, int) else list(channels)
        if not chans:
            raise ValueError("channels: give at least one channel")
        first, last = chans[0], chans[-1]
        if chans != list(_builtin_range(first, last + 1)):
            raise ValueError("channels must be consecutive, e.g. range(0, 4)")
        code = AI_RANGES[range] if isinstance(range, str) else int(range)
        term = TERMINALS[terminal] if isinstance(terminal, str) else int(terminal)
        check(api().AI_InitChan(self._card.handle, first, last, code, term))
        self.first, self.last, self.range_code, self.rate = first, last, code, rate

    def _timing(self, mode, scans):
        check(api().AI_CfgTiming(self._card.handle, 0, float(self.rate), mode, int(scans)))

    def _grouped(self, buffer, got, stride):
        n = len(self.channels)
        return buffer[: n * stride].reshape(n, stride)[:, :got]

    def read(self, scans, raw=False, timeout=None):
        """Acquire `scans` scans: an array (channels × scans) of volts, or of raw
        codes with raw=True."""
        n = len(self.channels)
        if n == 0:
            raise Error(-20036)
        scans = int(scans)
        rate = self.rate or 20000.0
        timeout = timeout if timeout is not None else scans / rate + 10.0
        buffer = np.zeros(n * scans, dtype=np.uint32)
        got = ctypes.c_uint(0)
        handle = self._card.handle
        lib = api()
        if self.rate:
            self._timing(0, scans)
            check(lib.AI_Start(handle))
            try:
                status = lib.AI_Read(handle, scans, ctypes.byref(got), buffer.ctypes.data, buffer.size,
                                     _READ_GROUPED, float(timeout))
            finally:
                self._card._stop_run(handle)
            stride = got.value  # a timed read lays out what it delivered
        else:
            status = lib.AI_Read(handle, scans, ctypes.byref(got), buffer.ctypes.data, buffer.size,
                                 _READ_GROUPED, float(timeout))
            stride = scans  # a single-shot read lays out what was asked for
        check(status)
        codes = self._grouped(buffer, got.value, stride)
        return codes if raw else to_volts(codes, self.range_code)

    def stream(self, block=1024, raw=False, timeout=None, buffer_seconds=2.0):
        """Acquire continuously at the configured rate, yielding one array
        (channels × block) per block until the loop ends. An overflow or a
        failing card raises Error."""
        if not self.rate:
            raise ValueError("stream needs a rate: configure(..., rate=...)")
        n = len(self.channels)
        block = int(block)
        timeout = timeout if timeout is not None else block / self.rate + 5.0
        self._timing(1, max(block, math.ceil(self.rate * buffer_seconds)))
        handle = self._card.handle
        lib = api()
        check(lib.AI_Start(handle))
        try:
            got = ctypes.c_uint(0)
            while True:
                buffer = np.empty(n * block, dtype=np.uint32)
                # The card's handle of the moment: a stream whose card was closed
                # must not read from a card opened since under the same number.
                status = lib.AI_Read(self._card.handle, block, ctypes.byref(got), buffer.ctypes.data, buffer.size,
                                     _READ_GROUPED, float(timeout))
                check(status)
                codes = buffer.reshape(n, block)
                yield codes if raw else to_volts(codes, self.range_code)
        finally:
            self._card._stop_run(handle)

    def to_volts(self, codes):
        """Raw codes of this set-up's range to volts (the library's conversion)."""
        return to_volts(codes, self.range_code)



class AnalogOutput:
    """One analog output channel; its range is set by configure() or, on the
    first write, -10..10 V."""

    def __init__(self, card, channel):
        self._card = card
        self.channel = channel
        self.span = None

    def configure(self, minimum=-10.0, maximum=10.0):
        """Claim the channel for this process and pick the output range that
        covers minimum..maximum volts."""
        check(api().AO_InitChan(self._card.handle, self.channel, float(minimum), float(maximum)))
        self.span = (float(minimum), float(maximum))

    def write(self, volts, timeout=5.0):
        """Output one value or a sequence of values (as fast as the card takes
        them); the last one stays on the output."""
        if self.span is None:
            self.configure()
        values = np.ascontiguousarray(np.atleast_1d(volts), dtype=np.float64)
        check(api().AO_Write(self._card.handle, self.channel, values.size, 1, values.ctypes.data, 0,
                             float(timeout)))


class DigitalIO:
    """The 16 digital inputs (read) and the 16 digital outputs (write)."""

    def __init__(self, card):
        self._card = card

    def read(self):
        """The inputs as a 16-bit mask: bit i is line i."""
        lines = np.zeros(16, dtype=np.uint8)
        check(api().DIO_Read(self._card.handle, 0, lines.ctypes.data, 16))
        return int(np.dot(lines.astype(np.uint32), 1 << np.arange(16, dtype=np.uint32)))

    def write(self, mask):
        """Set the outputs from a 16-bit mask, or from 16 truth values."""
        if isinstance(mask, (int, np.integer)):
            if not 0 <= int(mask) <= 0xFFFF:
                raise ValueError("mask: 16 bits")
            lines = np.array([(int(mask) >> i) & 1 for i in range(16)], dtype=np.uint8)
        else:
            lines = np.array([1 if v else 0 for v in mask], dtype=np.uint8)
            if lines.size == 0:
                raise ValueError("give 16 line values")
        check(api().DIO_Write(self._card.handle, 1, lines.ctypes.data, lines.size))
