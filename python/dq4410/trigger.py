"""Software triggers: the card streams continuously, the companion library
finds the crossing on one channel, and each capture holds `pre` scans before
the trigger scan and `post` scans from it on, without a gap between them.

    card.ai.configure(channels=[0, 3], range="±10V", rate=10_000)
    cap = card.ai.trigger(3, 2.5, "rising", pre="200ms", post="800ms", hysteresis=0.05)
    cap.data            # 2 × (pre + post) volts; cap.data[:, cap.pre] is the trigger scan
    cap.trigger_scan, cap.trigger_time, cap.times
    for cap in card.ai.triggers(3, (1.0, 2.0), "entering", pre=100, post=400):  # re-armed, without end
        ...
"""

from __future__ import annotations

import ctypes
import math
import numbers
import re
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterator, List, Optional, Tuple, Union

import numpy as np

from ._capture import SLOPES, TrigCapture, TrigConfig, capture_library
from ._errors import ArgumentError, StateError, check, error_for

if TYPE_CHECKING:
    from .card import AnalogInput

Span = Union[int, str]
Level = Union[float, Tuple[float, float]]

_READ_INTERLEAVED = 1
_TIMEOUT = -20019


@dataclass
class Capture:
    """One triggered capture. `data`: channels × (pre + post) (or its
    transpose with order="scans"), volts or raw codes; column `pre` is the
    trigger scan. Scans count from the first scan of the acquisition."""
    data: np.ndarray
    number: int
    trigger_scan: int
    first_scan: int
    trigger_time: float  # seconds from the first scan to the trigger scan
    trigger_wall_time: float  # the trigger scan on the wall clock (time.time()), estimated
    trigger_volts: float
    pre: int
    post: int
    rate: float  # samples/s per channel the card ran
    channels: List[int]

    @property
    def times(self) -> np.ndarray:
        """Seconds of each scan from the trigger scan (negative before it)."""
        return (np.arange(self.pre + self.post) - self.pre) / self.rate


def _scans(value: Span, rate: float, what: str) -> int:
    """A whole number of scans, or a time: "200ms", "0.8s", "500us"."""
    if isinstance(value, str):
        m = re.fullmatch(r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(ms|us|s)\s*", value)
        if not m:
            raise ArgumentError(-20075, detail=f"{what} {value!r}: scans (an int) or a time such as '200ms'")
        seconds = float(m.group(1)) * {"s": 1.0, "ms": 1e-3, "us": 1e-6}[m.group(2)]
        return int(round(seconds * rate))
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what}: scans (an int) or a time such as '200ms', not {type(value).__name__}")
    if value < 0:
        raise ArgumentError(-20075, detail=f"{what} {value}: 0 or more scans")
    return int(value)


def captures(ai: "AnalogInput", channel: int, level: Level, slope: str = "rising", pre: Span = 0,
             post: Span = 1000, hysteresis: float = 0.0, repeat: int = 0, raw: bool = False,
             timeout: Optional[float] = None, order: str = "channels",
             buffer_seconds: float = 2.0) -> Iterator[Capture]:
    """The captures of a software trigger as they come (see AnalogInput.trigger)."""
    from .card import _check_order, _orient, to_volts

    _check_order(order)
    if ai.first is None:
        raise StateError(-20036, detail="configure() the analog input first")
    if not ai.timed:
        raise ValueError("a software trigger needs a rate: configure(..., rate=...)")
    if slope not in SLOPES:
        raise ArgumentError(-20013, detail=f"slope {slope!r}: 'rising', 'falling', 'entering' or 'leaving'")
    window = slope in ("entering", "leaving")
    if window:
        if isinstance(level, (str, bytes)) or not hasattr(level, "__len__") or len(level) != 2:
            raise TypeError(f"level: a window (low, high) in volts for {slope!r}")
        low, high = float(level[0]), float(level[1])
    else:
        if isinstance(level, bool) or not isinstance(level, numbers.Real):
            raise TypeError(f"level: volts (a number) for {slope!r}")
        low, high = float(level), 0.0
    channel = int(channel)
    if channel not in ai.channels:
        raise ArgumentError(-20018, detail=f"channel {channel}: not among the acquired channels {list(ai.channels)}")
    span = ai.last - ai.first + 1
    rate = ai.rate
    n_pre, n_post = _scans(pre, rate, "pre"), _scans(post, rate, "post")
    if repeat is None or (isinstance(repeat, numbers.Integral) and repeat < 0):
        raise ArgumentError(-20022, detail=f"repeat {repeat}: a count, 0 for without end")
    cfg = TrigConfig(span, channel - ai.first, ai.range_code, SLOPES[slope], low, high, float(hysteresis), n_pre,
                     n_post, int(repeat), rate)
    lib = capture_library()
    trig = ctypes.c_void_p()
    status = lib.DQ4410_Trig_Create(ctypes.byref(cfg), ctypes.byref(trig))
    if status == -20074:
        raise ArgumentError(status, detail=(f"level {level!r}: outside the input range, or the hysteresis "
                                            f"{hysteresis} leaves nothing to arm on"))
    check(status)
    picked = ai._positions
    try:
        from ._library import api
        card_lib = api()
        ai._timing(1, max(256, math.ceil(ai.requested_rate * buffer_seconds)))
        handle = ai._card.handle
        check(card_lib.AI_Start(handle))
        start_wall = time.time()
        scan0_wall = start_wall + 512 / (span * rate)
        try:
            chunk_scans = max(256, math.ceil(ai.requested_rate * buffer_seconds)) * 3
            buffer = np.empty(chunk_scans * span, dtype=np.uint32)
            capture = np.empty((n_pre + n_post) * span, dtype=np.uint32)
            got = ctypes.c_uint(0)
            info = TrigCapture()
            made = 0
            last = time.monotonic()
            while True:
                status = card_lib.AI_Read(handle, chunk_scans, ctypes.byref(got), buffer.ctypes.data, buffer.size,
                                          _READ_INTERLEAVED, 0.0)
                if got.value:
                    check(lib.DQ4410_Trig_Feed(trig, buffer.ctypes.data, got.value))
                while True:
                    nxt = lib.DQ4410_Trig_Next(trig, capture.ctypes.data, capture.size, ctypes.byref(info))
                    if nxt < 0:
                        check(nxt)
                    if nxt != 1:
                        break
                    made += 1
                    last = time.monotonic()
                    codes = capture.reshape(n_pre + n_post, span).T
                    codes = np.ascontiguousarray(codes if picked is None else codes[picked])
                    data = codes if raw else to_volts(codes, ai.range_code)
                    yield Capture(_orient(data, order), info.nNumber, info.nTriggerScan, info.nFirstScan,
                                  info.dTriggerTime, scan0_wall + info.dTriggerTime, info.dTriggerVolts, n_pre,
                                  n_post, rate, list(ai.channels))
                    if repeat and made >= repeat:
                        return
                if status not in (0, _TIMEOUT):
                    raise error_for(status)
                if timeout is not None and time.monotonic() - last > timeout:
                    raise error_for(_TIMEOUT)
                if got.value < chunk_scans:
                    time.sleep(min(0.1, max(0.01, buffer_seconds / 20)))
        finally:
            ai._stop(handle)
    finally:
        lib.DQ4410_Trig_Destroy(trig)
