"""What a card is (Card.info) and host-paced output (AnalogOutput.play).

Both stand on the library's exports outside the ordinal table:
DQ4410_GetDeviceDescription, and DQ4410_AO_Play with its report and limit.
The card has no output clock: the library times each sample at its own
deadline on the monotonic clock (start + i / rate) on the channel's output
thread, so Python's own pace does not matter."""

from __future__ import annotations

import ctypes
import math
import numbers
from typing import Any, Dict, Optional

import numpy as np

from ._card_model import (AI_CHANNELS, AI_CODE_BITS, AI_RANGE_TABLE, AO_CHANNELS, AO_CODE_BITS, AO_RANGE_VOLTS,
                          BASE_CLOCK, DIGITAL_INPUTS, DIGITAL_OUTPUTS, MAX_AGGREGATE_RATE, MODEL)
from ._errors import ArgumentError, check
from ._library import HANDLE, api

# DQ4410_AO_GetPlayReport's figures, by index.
_REPORT_KEYS = ("written", "achieved_rate", "worst_late", "p99_late", "mean_late", "refused", "rate", "running")


def _needs(name: str) -> Any:
    function = getattr(api(), name, None)
    if function is None:
        raise OSError(f"the DQ4410 library at {api().path} has no DQ4410_{name}: it is older than this package")
    return function


def description(index: int) -> Dict[str, str]:
    """The library's description of card `index` (DQ4410_GetDeviceDescription)."""
    describe = _needs("GetDeviceDescription")
    need = ctypes.c_uint(0)
    status = describe(index, None, 0, ctypes.byref(need))
    for _ in range(4):  # the holders may change between the calls, and the length with them
        if status != -20007:
            break
        buffer = ctypes.create_string_buffer(need.value + 64)
        status = describe(index, buffer, len(buffer), ctypes.byref(need))
    check(status, f"card {index}")
    out = {}
    for line in buffer.value.decode("utf-8", errors="replace").splitlines():
        key, _, value = line.partition("=")
        out[key] = value
    return out


def _holder(text: str) -> Optional[Dict[str, Any]]:
    pid, _, name = text.partition(" ")
    if not pid.isdigit():
        return None
    return {"pid": int(pid), "name": name or "?"}


def card_info(index: int, handle: HANDLE) -> Dict[str, Any]:
    """Card.info: the same fields as `dq4410 info --json`."""
    d = description(index)
    phy = ctypes.c_uint(0)  # the library fills it only when it has one (Morvik's title: Phy:0)
    api().GetDevicePhyID(handle, ctypes.byref(phy))
    usb = d.get("usb") or None
    return {
        "index": index,
        "model": MODEL,
        "backend": d.get("backend", "-"),
        "usb_path": usb,
        "port": usb[4:] if usb else None,
        "served": d.get("served") == "yes",
        "node": d.get("node") or None,
        "identity": d.get("identity", ""),
        "phy_id": phy.value,
        "ai": {
            "channels": AI_CHANNELS,
            "code_bits": AI_CODE_BITS,
            "ranges": [{"code": r.code, "min_volts": r.min_volts, "max_volts": r.max_volts} for r in AI_RANGE_TABLE],
            "terminals": ["se", "diff"],
            "base_clock_hz": BASE_CLOCK,
            "max_aggregate_rate": MAX_AGGREGATE_RATE,
            "max_rate": [{"channels": n, "max_rate_per_channel": MAX_AGGREGATE_RATE / n}
                         for n in range(1, AI_CHANNELS + 1)],
            "fifo_samples": int(d.get("fifo_samples", "0") or 0),
            "host_buffer_samples": int(d.get("host_buffer_samples", "0") or 0),
            "holder": _holder(d.get("ai", "")),
        },
        "ao": {
            "channels": AO_CHANNELS,
            "code_bits": AO_CODE_BITS,
            "ranges": [{"code": c, "min_volts": lo, "max_volts": hi} for c, (lo, hi) in AO_RANGE_VOLTS.items()],
            "paced_limit": float(d.get("paced_ao_limit", "0") or 0),
            "holders": [_holder(d.get(f"ao{c}", "")) for c in range(AO_CHANNELS)],
        },
        "dio": {"inputs": DIGITAL_INPUTS, "outputs": DIGITAL_OUTPUTS},
    }


def play_limit(handle: HANDLE) -> float:
    limit = ctypes.c_double(0)
    check(_needs("AO_GetPlayLimit")(handle, ctypes.byref(limit)))
    return limit.value


class Playback:
    """A paced output on one AO channel: report(), wait(), stop(). Leaving a
    `with` block stops it."""

    def __init__(self, card: Any, channel: int, total: int):
        self._card = card
        self._handle = card.handle
        self.channel = channel
        self.total = total  # 0: until stop()

    def report(self) -> Dict[str, float]:
        """written, achieved_rate (samples/s), worst_late, p99_late, mean_late
        (seconds after each sample's deadline that the card had it), refused,
        rate, running."""
        figures = (ctypes.c_double * len(_REPORT_KEYS))()
        check(_needs("AO_GetPlayReport")(self._handle, self.channel, figures, len(figures)))
        out = dict(zip(_REPORT_KEYS, figures))
        for key in ("written", "refused"):
            out[key] = int(out[key])
        out["running"] = bool(out["running"])
        return out

    @property
    def running(self) -> bool:
        """True while the output goes on."""
        return self.report()["running"]

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Wait for the end (True) or `timeout` seconds (False). Ctrl-C stops
        the output and goes on as KeyboardInterrupt."""
        left = math.inf if timeout is None else float(timeout)
        try:
            while True:
                step = min(left, 0.1)
                if api().AO_WaitDoneEvent(self._handle, self.channel, step * 1000.0) == 0:
                    return True
                if not self.running:
                    return True
                left -= step
                if left <= 0:
                    return False
        except KeyboardInterrupt:
            self.stop()
            raise

    def stop(self) -> None:
        """End the output after the sample it is writing (harmless once ended)."""
        if self._card._handle is self._handle:  # not a card opened since under the same number
            api().AO_Stop(self._handle, self.channel, 0)

    def __enter__(self) -> "Playback":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def __repr__(self) -> str:
        r = self.report()
        return (f"Playback(channel={self.channel}, {r['written']} samples at {r['rate']:g}/s, "
                f"achieved {r['achieved_rate']:.2f}/s, p99 late {r['p99_late'] * 1e3:.3f} ms"
                f"{', running' if r['running'] else ''})")


def play(output: Any, samples: Any, rate: float, repeat: Optional[int], seconds: Optional[float],
         wait: bool) -> Playback:
    values = np.ascontiguousarray(np.atleast_1d(np.asarray(samples, dtype=np.float64)).reshape(-1))
    if values.size == 0:
        raise ArgumentError(-20022, detail="no samples to play")
    if isinstance(rate, bool) or not isinstance(rate, numbers.Real) or not math.isfinite(rate) or rate <= 0:
        raise ArgumentError(-20026, detail=f"rate {rate!r}: a positive number of samples per second")
    if repeat is not None and seconds is not None:
        raise ArgumentError(-20022, detail="repeat or seconds, not both")
    if output.span is None:
        output.configure()
    low, high = output.span
    outside = ~((values >= low) & (values <= high))
    if outside.any():
        bad = values[np.argmax(outside)]
        raise ArgumentError(-20022, detail=(f"{bad:g} V on AO channel {output.channel}: outside its range "
                                            f"{low:g}..{high:g} V (configure(minimum, maximum) sets it)"))
    if seconds is not None:
        total = round(float(seconds) * rate)
        if total < 1:
            raise ArgumentError(-20022, detail=f"seconds {seconds!r}: shorter than one sample")
    elif repeat is not None:
        if isinstance(repeat, bool) or not isinstance(repeat, numbers.Integral) or repeat < 0:
            raise ArgumentError(-20022, detail=f"repeat {repeat!r}: a whole number, 0 for until stop()")
        total = int(repeat) * values.size
    else:
        total = values.size
    if total > 0xFFFFFFFF:
        raise ArgumentError(-20022, detail=f"{total} samples: at most 4 294 967 295 in one run")
    handle = output._card.handle
    limit = play_limit(handle)
    if rate > limit:
        raise ArgumentError(-20026, detail=(f"{rate:g} samples/s: host-paced output on this card's path holds at "
                                            f"most {limit:g} samples/s (all AO channels together)"))
    check(_needs("AO_Play")(handle, output.channel, values.size, values.ctypes.data, float(rate), total),
          f"AO channel {output.channel} at {rate:g} samples/s (the path holds {limit:g} in all)")
    playback = Playback(output._card, output.channel, total)
    if wait:
        playback.wait()
    return playback
