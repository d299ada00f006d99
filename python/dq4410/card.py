"""An open card and its analog inputs, analog outputs and digital lines."""

from __future__ import annotations

import ctypes
import math
import numbers
import threading
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import _paced
from ._card_model import (AI_CHANNELS, AI_RANGE_TABLE, AO_CHANNELS, BASE_CLOCK, DIGITAL_INPUTS, DIGITAL_OUTPUTS,
                          MAX_AGGREGATE_RATE)
from ._errors import ArgumentError, ChannelError, NoDeviceError, StateError, check, error_for
from ._library import HANDLE, INVALID_HANDLE, api
from ._messages import tr

# Input ranges: label -> the library's range code ("±5V" and "+-5V" for a
# range symmetric about 0 V, "0-10V" and "0..10V" for one from 0 V).
# configure() takes these labels and more ways of writing the same range
# (see _range_code).
AI_RANGES = {r.label: r.code for r in AI_RANGE_TABLE}
AI_RANGES.update({(f"+-{r.max_volts:g}V" if r.symmetric else f"{r.min_volts:g}..{r.max_volts:g}V"): r.code
                  for r in AI_RANGE_TABLE})
RANGE_LABELS = {r.code: r.label for r in AI_RANGE_TABLE}
TERMINALS = {"se": 0, "single-ended": 0, "diff": 1, "differential": 1}
TERMINAL_LABELS = {0: "se", 1: "diff"}
# External trigger: name -> (level trigger?, polarity / edge 1 = rising or high).
TRIGGERS = {"rising": (False, 1), "falling": (False, 0), "high": (True, 1), "low": (True, 0)}
ORDERS = ("channels", "scans")

MIN_AGGREGATE_RATE = BASE_CLOCK / 2**32  # at or below it the divider does not fit in 32 bits
DEFAULT_RATE_PER_CHANNEL = 20_000.0  # the card's default clock (capped by the aggregate limit)
SETTLING_SAMPLES = 512  # dropped after every start
BLOCK_SCANS = 256  # the card delivers whole blocks of scans
NO_LIMIT = 10_000_000.0  # seconds: a read that waits for a trigger
MAX_STREAM_SAMPLES = 1 << 24  # what a stream's block or buffer may hold: 16 Mi samples (64 MiB of codes)
MAX_SAMPLE_WORD = 0xFFFFFFFF  # a sample word is 32 bits, its low 13 the code

_builtin_range = range  # configure() takes an argument called "range"
_READ_GROUPED = 0  # the library's fill mode: channel after channel
_READ_INTERLEAVED = 1  # scan after scan
_NOT_STARTED = -20033

RangeSpec = Union[str, float, int]
ChannelSpec = Union[int, Iterable[int]]


def device_count() -> int:
    """Number of cards present."""
    n = ctypes.c_uint(0)
    check(api().GetDeviceCount(ctypes.byref(n)))
    return n.value


def open(index: int = 0) -> "Card":  # noqa: A001 - the package's entry point, as in "dq4410.open"
    """Open card `index` (see device_count()); use as `with dq4410.open(0) as card:`."""
    return Card(index)


def _sample_words(codes: Any) -> np.ndarray:
    """Codes as the library's 32-bit sample words; a value no word can hold
    (negative, above 2**32 - 1, not whole) is an error, never wrapped."""
    words = np.asarray(codes)
    kind = words.dtype.kind
    if kind not in "buifO":
        raise TypeError(f"codes: whole numbers (sample words), not {words.dtype}")
    if words.size and not (kind == "b" or (kind == "u" and words.dtype.itemsize <= 4)):
        try:
            with np.errstate(invalid="ignore"):
                low, high = words.min(), words.max()
                whole = kind in "ui" or bool(np.all(np.equal(np.mod(words, 1), 0)))
        except TypeError:
            raise TypeError("codes: whole numbers (sample words)") from None
        if not (whole and low >= 0 and high <= MAX_SAMPLE_WORD):
            bad = low if not low >= 0 else high
            raise ArgumentError(-20022, detail=(f"codes: sample words 0..{MAX_SAMPLE_WORD} (the low 13 bits are "
                                                f"the code), not {bad!r}" if whole else
                                                "codes: sample words are whole numbers"))
    return np.ascontiguousarray(words, dtype=np.uint32)


def _positive_seconds(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what}: a number of seconds, not {type(value).__name__}")
    seconds = float(value)
    if not math.isfinite(seconds) or seconds <= 0:
        raise ArgumentError(-20022, detail=f"{what} {value!r}: a number of seconds above 0")
    return seconds


def to_volts(codes: Any, range_code: int) -> np.ndarray:
    """Raw codes (any shape) to volts with the library's own conversion:
    sample words 0..2**32 - 1 of which the low 13 bits are the code; a value
    outside (-1, 2**33) raises ArgumentError rather than wrap around."""
    codes = _sample_words(codes)
    volts = np.empty(codes.shape, dtype=np.float64)
    flat_in, flat_out = codes.reshape(-1), volts.reshape(-1)
    converted = ctypes.c_uint(0)
    step = 1 << 30
    for start in _builtin_range(0, flat_in.size, step):
        n = min(step, flat_in.size - start)
        check(api().AI_ConvLsbToVolt(int(range_code), flat_in[start:].ctypes.data, n,
                                     flat_out[start:].ctypes.data, n, ctypes.byref(converted)))
    if flat_in.size == 0:
        # A bad range is still an error when there is nothing to convert.
        dummy_in, dummy_out = np.zeros(1, dtype=np.uint32), np.zeros(1)
        check(api().AI_ConvLsbToVolt(int(range_code), dummy_in.ctypes.data, 0, dummy_out.ctypes.data, 0,
                                     ctypes.byref(converted)))
    return volts


def card_seconds(channels: int, rate: float, scans: int) -> float:
    """Seconds the card needs for `scans` scans of `channels` channels at
    `rate` samples/s per channel: 512 settling samples after the start, then
    whole blocks of 256 scans. The time-outs the package picks are this plus
    a margin."""
    blocks = math.ceil(scans / BLOCK_SCANS)
    return SETTLING_SAMPLES / (channels * rate) + blocks * BLOCK_SCANS / rate


def actual_rate(channels: int, rate: float) -> float:
    """The per-channel rate the card runs when asked for `rate`: its clock is
    40 MHz divided by a whole number."""
    divider = math.trunc(BASE_CLOCK / (channels * rate))
    return BASE_CLOCK / divider / channels


def _whole(value: Any, what: str) -> int:
    """An integer argument; TypeError for anything else (bool included)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what}: an integer, not {type(value).__name__}")
    return int(value)


def _range_code(value: RangeSpec) -> int:
    """10, "10V", "±10V", "+-10V", "-10..10V" all mean ±10 V (code 1); 5 and
    2.5 likewise; "0-10V", "0..10V", "0:10" mean 0..10 V (code 3)."""
    if isinstance(value, str):
        text = value.strip().replace(" ", "").lower()
        for sign in ("±", "+/-", "+-"):
            if text.startswith(sign):
                text = text[len(sign):]
        if text.endswith("v"):
            text = text[:-1]
        for separator in ("..", ":"):
            text = text.replace(separator, "~")
        for r in AI_RANGE_TABLE:
            if text == f"{r.min_volts:g}~{r.max_volts:g}" or (r.from_zero and text == f"0-{r.max_volts:g}"):
                return r.code
        if text.startswith("-") and "~" in text:
            low, high = text[1:].split("~", 1)
            text = low if low == high.lstrip("+") else "?"
        value_text = text
        try:
            number = float(value_text)
        except ValueError:
            number = math.nan
    elif isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"range: a label such as '±10V' or a number of volts, not {type(value).__name__}")
    else:
        number = float(value)
    for r in AI_RANGE_TABLE:
        if r.symmetric and number == r.max_volts:
            return r.code
    raise ArgumentError(-20027, detail=f"range {value!r}: one of ±10V (10), ±5V (5), ±2.5V (2.5), 0-10V")


def _rate_limits(rate: Any, channels: int) -> float:
    if isinstance(rate, bool) or not isinstance(rate, numbers.Real):
        raise TypeError(f"rate: samples per second per channel, a number, not {type(rate).__name__}")
    rate = float(rate)
    if not math.isfinite(rate) or rate <= 0:
        raise ArgumentError(-20026, detail=f"rate {rate}: a positive number of samples per second")
    if rate * channels > MAX_AGGREGATE_RATE:
        most = f"{MAX_AGGREGATE_RATE / channels:,.6g}".replace(",", " ")
        plural = "s" if channels > 1 else ""
        raise ArgumentError(-20026, detail=(
            f"{rate:g} Hz for {channels} channel{plural}: at most 250 000 samples/s in all: "
            f"{most} Hz for {channels} channel{plural}"))
    if rate * channels <= MIN_AGGREGATE_RATE:
        raise ArgumentError(-20026, detail=(
            f"{rate:g} Hz for {channels} channel{'s' if channels > 1 else ''}: the card's clock goes down "
            f"to 0.00932 samples/s in all"))
    return rate


def _orient(codes: np.ndarray, order: str) -> np.ndarray:
    """channels × scans as the library fills it, or scans × channels."""
    return codes if order == "channels" else np.ascontiguousarray(codes.T)


def _check_order(order: str) -> str:
    if order not in ORDERS:
        raise ValueError(f"order: 'channels' (channels × scans) or 'scans' (scans × channels), not {order!r}")
    return order


def _interruptible(call: Callable[[], int], stop: Callable[[], Any]) -> int:
    """Run a blocking library call so that Ctrl-C ends it: on the main thread
    the call runs on a helper thread while this one waits where signals are
    seen; KeyboardInterrupt stops the card (which ends the call) and goes on.
    The helper keeps the call's buffers alive until the library is done."""
    if threading.current_thread() is not threading.main_thread():
        return call()
    outcome: List[Any] = []

    def run() -> None:
        try:
            outcome.append(call())
        except BaseException as e:  # noqa: B902 - handed to the waiting thread
            outcome.append(e)

    helper = threading.Thread(target=run, name="dq4410-read", daemon=True)
    helper.start()
    try:
        while helper.is_alive():
            helper.join(0.2)
    except KeyboardInterrupt:
        stop()
        helper.join(2.0)
        raise
    result = outcome[0]
    if isinstance(result, BaseException):
        raise result
    return result


class _Outputs(list):
    """card.ao: the four outputs, indexed as a list; a channel the card does
    not have raises ChannelError (an ArgumentError and an IndexError)."""

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, numbers.Integral) and not isinstance(index, bool) and \
                not -len(self) <= index < len(self):
            raise ChannelError(-20023, detail=f"AO channel {index}: the card has AO 0..{len(self) - 1}")
        return super().__getitem__(index)


class Card:
    """One open card: `ai` (the 16 analog inputs), `ao[0..3]` (the analog
    outputs), `dio` (16 digital inputs and outputs). Closing it stops
    whatever runs on it."""

    def __init__(self, index: int = 0):
        index = _whole(index, "card index")
        self.index = index
        self._handle: Optional[ctypes.c_void_p] = None
        if not 0 <= index <= 0xFFFFFFFF:
            raise NoDeviceError(-20001, detail=tr("card %u") % index)
        handle = HANDLE(INVALID_HANDLE)
        check(api().DeviceOpen(index, ctypes.byref(handle)), tr("card %u") % index)
        self._handle = handle
        self.ai = AnalogInput(self)
        self.ao = _Outputs(AnalogOutput(self, ch) for ch in _builtin_range(AO_CHANNELS))
        self.dio = DigitalIO(self)

    @property
    def handle(self) -> ctypes.c_void_p:
        """The library's handle of the card; ValueError once it is closed."""
        if self._handle is None:
            raise ValueError("the card is closed")
        return self._handle

    def _stop_run(self, handle: ctypes.c_void_p) -> None:
        """AI_Stop on `handle` while this card still has it: once the card is
        closed the number may already be the handle of a card opened since."""
        if self._handle is handle:
            api().AI_Stop(handle)

    @property
    def info(self) -> Dict[str, Any]:
        """What the card is and how it is reached, as `dq4410 info --json`
        tells it: backend, USB path and port, node, served by the card
        service, phy_id, AI ranges (volts), highest rate per channel count,
        FIFO, AO ranges and paced-output limit, digital lines, and the holder
        ({"pid", "name"} or None) of the analog input and of each AO channel."""
        return _paced.card_info(self.index, self.handle)

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._handle is None

    def close(self) -> None:
        """Stop what runs on the card and close it (again is harmless)."""
        if self._handle is not None:
            handle, self._handle = self._handle, None
            check(api().DeviceClose(handle))

    def __enter__(self) -> "Card":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<dq4410.Card {getattr(self, 'index', '?')} ({state}), ai: {getattr(self, 'ai', None)!r}>"


class AnalogInput:
    """The card's 16 analog inputs, acquired in scans of consecutive channels.

    configure() sets them up; read() acquires a number of scans, stream()
    acquires continuously. Arrays are channels × scans (row i is channel
    first + i) unless order="scans" asks for scans × channels."""

    def __init__(self, card: Card):
        self._card = card
        self.first: Optional[int] = None
        # A channel list: the chosen channels and their rows in a scan of first..last;
        # None when the chosen channels are the whole span in order.
        self._chosen: Optional[List[int]] = None
        self._positions: Optional[List[int]] = None
        self.last: Optional[int] = None
        self.range_code: Optional[int] = None
        self.terminal: Optional[int] = None
        self.external_trigger: Optional[str] = None  # configure(trigger=...)
        self.requested_rate: Optional[float] = None

    @property
    def channels(self) -> range:
        """The configured channels (empty before configure())."""
        if self._chosen is not None:
            return list(self._chosen)
        return _builtin_range(self.first, self.last + 1) if self.first is not None else _builtin_range(0)

    def _span(self) -> int:
        """Channels the card scans: the span first..last that covers the chosen ones."""
        return 0 if self.first is None else self.last - self.first + 1

    def _pick(self, codes: np.ndarray) -> np.ndarray:
        """The chosen channels' rows of span × scans codes."""
        return codes if self._positions is None else np.ascontiguousarray(codes[self._positions])

    @property
    def timed(self) -> bool:
        """True when a rate was given: reads are timed runs at that rate."""
        return self.requested_rate is not None

    @property
    def rate(self) -> Optional[float]:
        """Samples per second per channel the card actually runs: the rate
        asked for as the card's clock divider makes it, or the card's default
        clock when no rate was given. None before configure()."""
        n = self._span()
        if n == 0:
            return None
        if self.requested_rate is not None:
            return actual_rate(n, self.requested_rate)
        return actual_rate(n, min(DEFAULT_RATE_PER_CHANNEL * n, MAX_AGGREGATE_RATE) / n)

    def configure(self, channels: ChannelSpec = _builtin_range(1), range: RangeSpec = "±10V",  # noqa: A002
                  rate: Optional[float] = None, terminal: Union[str, int] = "se",
                  trigger: Optional[str] = None) -> None:
        """Claim the card's analog input and set it up.

        channels: one channel (0..15), consecutive ones, e.g. range(4), or a
            list such as [0, 3, 7]: the card scans the span that covers them
            (0..7, and the rate limit counts those 8) and the arrays hold the
            chosen channels in the order given.
        range: the input range: 10, "10V", "±10V" (all ±10 V), 5, 2.5, or
            "0-10V" (0..10 V).
        rate: samples/s per channel for timed acquisitions (at most 250 000
            in all: 15 625 Hz for 16 channels); None: each read runs at the
            card's default clock. `rate` afterwards tells what the card runs.
        terminal: "se" (single-ended) or "diff" (differential).
        trigger: None, or the external trigger: "rising" / "falling" (start
            on that edge), "high" / "low" (acquire while the line is so).

        Every argument is checked before anything reaches the card."""
        if isinstance(channels, (str, bytes)):
            raise TypeError("channels: an int or a list of ints, e.g. range(0, 4) or [0, 3, 7]")
        chans = [channels] if isinstance(channels, numbers.Integral) else list(channels)
        chans = [_whole(c, "channel") for c in chans]
        if not chans:
            raise ArgumentError(-20023, detail="give at least one channel")
        for c in chans:
            if not 0 <= c < AI_CHANNELS:
                raise ArgumentError(-20023, detail=f"channel {c}: channels are 0..15")
        if len(set(chans)) != len(chans):
            raise ArgumentError(-20023, detail=f"channels {chans}: each channel once")
        first, last = min(chans), max(chans)
        whole = chans == list(_builtin_range(first, last + 1))
        code = _range_code(range)
        if isinstance(terminal, str):
            if terminal not in TERMINALS:
                raise ArgumentError(-20034, detail=f"terminal {terminal!r}: 'se' or 'diff'")
            term = TERMINALS[terminal]
        else:
            term = _whole(terminal, "terminal")
            if term not in (0, 1):
                raise ArgumentError(-20034, detail=f"terminal {term}: 0 (se) or 1 (diff)")
        if rate is not None:
            rate = _rate_limits(rate, last - first + 1)
        if trigger is not None and trigger != "none" and trigger not in TRIGGERS:
            raise ArgumentError(-20029, detail=f"trigger {trigger!r}: None, 'rising', 'falling', 'high' or 'low'")
        trigger = None if trigger == "none" else trigger

        handle = self._card.handle
        check(api().AI_InitChan(handle, first, last, code, term))
        self.first, self.last, self.range_code, self.terminal = first, last, code, term
        self._chosen = None if whole else chans
        self._positions = None if whole else [c - first for c in chans]
        self.requested_rate, self.external_trigger = rate, trigger
        if not self.timed:
            self._arm_trigger()

    def _arm_trigger(self) -> None:
        """The trigger goes to the card after the timing, which clears it."""
        if self.external_trigger is None:
            return
        level, polarity = TRIGGERS[self.external_trigger]
        lib = api()
        if level:
            check(lib.AI_CfgDigAreaTrig(self._card.handle, 0, polarity))
        else:
            check(lib.AI_CfgDigEdgeTrig(self._card.handle, 0, polarity, 0))

    def _timing(self, mode: int, scans: int) -> None:
        check(api().AI_CfgTiming(self._card.handle, 0, float(self.requested_rate), mode, int(scans)))
        self._arm_trigger()

    def _default_timeout(self, scans: int, margin: float) -> float:
        if self.external_trigger is not None:
            return NO_LIMIT  # the trigger may take any time; Ctrl-C still ends the wait
        return card_seconds(self._span(), self.rate, scans) + margin

    def _stop(self, handle: ctypes.c_void_p) -> None:
        self._card._stop_run(handle)

    def read(self, scans: int, raw: bool = False, timeout: Optional[float] = None,
             order: str = "channels") -> np.ndarray:
        """Acquire `scans` scans: an array of volts (float64), or of raw codes
        (uint32) with raw=True; channels × scans, or scans × channels with
        order="scans".

        timeout: seconds; by default what the card needs at this rate (512
        settling samples, whole blocks of 256 scans) plus 10 s, and no limit
        while waiting for a trigger. Ctrl-C interrupts the read."""
        _check_order(order)
        n = self._span()
        if n == 0:
            raise StateError(-20036, detail="configure() the analog input first")
        scans = _whole(scans, "scans")
        if scans < 1 or scans * n > 0xFFFFFFFF:
            raise ArgumentError(-20022, detail=f"scans {scans}: 1 to {0xFFFFFFFF // n} for {n} channels")
        timeout = self._default_timeout(scans, 10.0) if timeout is None else float(timeout)
        buffer = np.zeros(n * scans, dtype=np.uint32)
        got = ctypes.c_uint(0)
        handle = self._card.handle
        lib = api()

        def read_call() -> int:
            return lib.AI_Read(handle, scans, ctypes.byref(got), buffer.ctypes.data, buffer.size,
                               _READ_GROUPED, timeout)

        def stop() -> None:
            self._stop(handle)

        if self.timed:
            self._timing(0, scans)
            check(lib.AI_Start(handle))
            try:
                status = _interruptible(read_call, stop)
            finally:
                stop()
            stride = got.value  # a timed read lays out what it delivered
        else:
            status = _interruptible(read_call, stop)
            stride = scans  # a single-shot read lays out what was asked for
        check(status)
        codes = self._pick(buffer[: n * stride].reshape(n, stride)[:, : got.value])
        codes = codes if raw else to_volts(codes, self.range_code)
        return _orient(codes, order)

    def stream(self, block: int = 1024, raw: bool = False, timeout: Optional[float] = None,
               buffer_seconds: float = 2.0, order: str = "channels",
               callback: Optional[Callable[[np.ndarray], Any]] = None) -> "Stream":
        """Acquire continuously at the configured rate: a Stream that yields
        one array (channels × block, or block × channels with order="scans")
        per block. It starts at the first block and stops when closed: use it
        in a `with` block or leave the loop and close it. An overflow or a
        failing card raises the error and ends the stream.

        With a callback, the stream runs at once on a thread of its own and
        calls callback(array) for every `block` scans (as an every-N-samples
        event does); a callback that returns False ends it. close() stops it
        and raises what ended it (an overflow, the callback's exception);
        wait() waits for it to end."""
        stream = Stream(self, block, raw, timeout, buffer_seconds, _check_order(order))
        if callback is not None:
            stream._run_callback(callback)
        return stream

    @property
    def trigger(self) -> "_SoftwareTrigger":
        """The software trigger: card.ai.trigger(channel, level, slope, pre,
        post, ...) (see _software_trigger). Compared with a name it is still
        the external trigger configure() set (card.ai.trigger == "rising"),
        as it was before the software trigger came; external_trigger says it
        plainly."""
        return _SoftwareTrigger(self)

    def _software_trigger(self, channel: int, level: Any, slope: str = "rising", pre: Any = 0, post: Any = 1000,
                          hysteresis: float = 0.0, repeat: int = 1, raw: bool = False,
                          timeout: Optional[float] = None, order: str = "channels") -> Any:
        """A software trigger on acquired channel `channel`: the card streams
        at the configured rate and the host finds where the channel goes
        "rising" / "falling" through `level` volts, or "entering" / "leaving"
        the window `level` = (low, high); `hysteresis` volts must be crossed
        first to arm it. pre / post: scans (int) or a time ("200ms") before
        the trigger scan and from it on. Gives a Capture (data channels ×
        (pre + post), trigger_scan, trigger_time...); with repeat=N > 1 a
        list of N captures, each re-armed after the last. A trigger scan needs
        `pre` scans before it. An external trigger set by configure() still
        starts the stream. timeout: seconds to wait for each capture (None:
        no limit; Ctrl-C ends the wait)."""
        from .trigger import captures
        found = list(captures(self, channel, level, slope, pre, post, hysteresis, repeat, raw, timeout, order))
        return found[0] if repeat == 1 else found

    def triggers(self, channel: int, level: Any, slope: str = "rising", pre: Any = 0, post: Any = 1000,
                 hysteresis: float = 0.0, raw: bool = False, timeout: Optional[float] = None,
                 order: str = "channels") -> Iterator[Any]:
        """The re-armed captures of trigger() one by one as they come, without
        end: leave the loop (or close the iterator) to stop the card."""
        from .trigger import captures
        return captures(self, channel, level, slope, pre, post, hysteresis, 0, raw, timeout, order)

    def to_volts(self, codes: Any) -> np.ndarray:
        """Raw codes of this set-up's range to volts (the library's conversion)."""
        return to_volts(codes, self.range_code)

    def __repr__(self) -> str:
        if self.first is None:
            return "AnalogInput(not configured)"
        rate = "None" if self.requested_rate is None else f"{self.requested_rate:g}"
        chans = f"range({self.first}, {self.last + 1})" if self._chosen is None else str(self._chosen)
        return (f"AnalogInput(channels={chans}, "
                f"range={RANGE_LABELS.get(self.range_code, self.range_code)!r}, rate={rate}, "
                f"terminal={TERMINAL_LABELS.get(self.terminal, self.terminal)!r}, trigger={self.external_trigger!r}; "
                f"runs at {self.rate:.6g} samples/s per channel)")


class _SoftwareTrigger:
    """AnalogInput.trigger: called, the software trigger; compared, the
    external trigger's name (or None)."""

    def __init__(self, ai: AnalogInput):
        self._ai = ai

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self._ai._software_trigger(*args, **kwargs)

    def __eq__(self, other: Any) -> bool:
        return self._ai.external_trigger == other

    def __ne__(self, other: Any) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return hash(self._ai.external_trigger)

    def __bool__(self) -> bool:
        return self._ai.external_trigger is not None

    def __repr__(self) -> str:
        return repr(self._ai.external_trigger)


class Stream:
    """A continuous acquisition (see AnalogInput.stream): an iterator of
    blocks and a context manager. close() (or leaving the `with` block)
    stops the card; it may be called from another thread while a block is
    awaited, which then ends the iteration."""

    def __init__(self, ai: AnalogInput, block: int, raw: bool, timeout: Optional[float],
                 buffer_seconds: float, order: str):
        self._ai = ai
        self.block = _whole(block, "block")
        if self.block < 1:
            raise ArgumentError(-20022, detail=f"block {self.block}: at least 1 scan")
        self.raw = raw
        self.order = order
        self._timeout = timeout
        self._buffer_seconds = _positive_seconds(buffer_seconds, "buffer_seconds")
        # Checked now, not at the first block: what the block and the
        # library's buffer would hold must fit in memory.
        n = max(ai._span(), 1)
        if self.block * n > MAX_STREAM_SAMPLES:
            raise ArgumentError(-20040, detail=(f"block {self.block}: at most {MAX_STREAM_SAMPLES // n} scans of "
                                                f"{n} channel{'s' if n > 1 else ''} ({MAX_STREAM_SAMPLES} samples)"))
        if ai.timed:
            self._check_buffer(ai.requested_rate, n)
        self._lock = threading.Lock()
        self._started = False
        self._closed = False
        self._handle: Optional[ctypes.c_void_p] = None  # the card's handle the run was started on

    def _check_buffer(self, rate: float, channels: int) -> None:
        if rate * self._buffer_seconds * channels > MAX_STREAM_SAMPLES:
            raise ArgumentError(-20040, detail=(
                f"buffer_seconds {self._buffer_seconds:g}: at most {MAX_STREAM_SAMPLES / (rate * channels):.6g} s "
                f"at {rate * channels:g} samples/s in all ({MAX_STREAM_SAMPLES} samples)"))

    def _start(self) -> None:
        ai = self._ai
        if not ai.timed:
            raise ValueError("stream needs a rate: configure(..., rate=...)")
        rate = ai.requested_rate
        self._check_buffer(rate, max(ai._span(), 1))
        ai._timing(1, max(self.block, math.ceil(rate * self._buffer_seconds)))
        handle = ai._card.handle
        check(api().AI_Start(handle))
        self._handle = handle
        self._started = True

    def __iter__(self) -> "Stream":
        return self

    def __next__(self) -> np.ndarray:
        with self._lock:
            if self._closed:
                raise StopIteration
            if not self._started:
                self._start()
        ai = self._ai
        n = ai._span()
        timeout = ai._default_timeout(self.block, 5.0) if self._timeout is None else float(self._timeout)
        buffer = np.empty(n * self.block, dtype=np.uint32)
        got = ctypes.c_uint(0)
        # The card's handle of the moment (ValueError once it is closed): a
        # stream whose card was closed must not read a card opened since
        # under the same number.
        handle = ai._card.handle
        lib = api()
        status = _interruptible(
            lambda: lib.AI_Read(handle, self.block, ctypes.byref(got), buffer.ctypes.data, buffer.size,
                                _READ_GROUPED, timeout),
            self.close)
        if status != 0:
            if self._closed and status == _NOT_STARTED:
                raise StopIteration
            self.close()
            raise error_for(status)
        codes = ai._pick(buffer.reshape(n, self.block))
        return _orient(codes if self.raw else to_volts(codes, ai.range_code), self.order)

    def read_into(self, out: np.ndarray) -> int:
        """Fill a caller's array with the next scans, as a stream reader
        does: uint32 for raw codes, float64 (or float32) for volts; shape
        (channels, scans) for order="channels", (scans, channels) for
        order="scans"; as many scans as it has room for. Codes in a
        C-contiguous uint32 array of the whole span go straight from the
        library into it. Returns the scans read (all of them: a shortfall
        raises the error, as a block does)."""
        ai = self._ai
        chosen = len(ai.channels)
        if not isinstance(out, np.ndarray) or out.ndim != 2:
            raise ArgumentError(-20022, detail="out: a two-dimensional numpy array")
        rows, cols = out.shape if self.order == "channels" else out.shape[::-1]
        if rows != chosen:
            raise ArgumentError(-20022, detail=f"out: {out.shape} has no room for {chosen} channels in "
                                               f"{self.order!r} order")
        if out.dtype not in (np.uint32, np.float64, np.float32):
            raise ArgumentError(-20022, detail=f"out: dtype {out.dtype}: uint32 (codes), float64 or float32 (volts)")
        scans = cols
        if scans == 0:
            return 0
        with self._lock:
            if self._closed:
                raise StateError(-20036, detail="the stream is closed")
            if not self._started:
                self._start()
        n = ai._span()
        direct = out.dtype == np.uint32 and ai._positions is None and out.flags.c_contiguous
        buffer = out if direct else np.empty(n * scans, dtype=np.uint32)
        fill = _READ_GROUPED if self.order == "channels" else _READ_INTERLEAVED
        timeout = ai._default_timeout(scans, 5.0) if self._timeout is None else float(self._timeout)
        got = ctypes.c_uint(0)
        handle = ai._card.handle
        lib = api()
        status = _interruptible(
            lambda: lib.AI_Read(handle, scans, ctypes.byref(got), buffer.ctypes.data, buffer.size, fill, timeout),
            self.close)
        if status != 0:
            self.close()
            raise error_for(status)
        if not direct:
            codes = buffer.reshape(n, scans) if self.order == "channels" else buffer.reshape(scans, n).T
            codes = ai._pick(codes)
            if out.dtype == np.uint32:
                out[...] = _orient(codes, self.order)
            else:
                out[...] = _orient(to_volts(codes, ai.range_code), self.order)
        return scans

    def _run_callback(self, callback: Callable[[np.ndarray], Any]) -> None:
        self._error: Optional[BaseException] = None
        self._done = threading.Event()

        def run() -> None:
            try:
                for block in self:
                    if callback(block) is False:
                        break
            except BaseException as e:  # handed to close() / wait()
                if not self._closed:
                    self._error = e
            finally:
                self._stop_run()
                self._done.set()

        with self._lock:
            self._start()
        self._thread = threading.Thread(target=run, name="dq4410-stream", daemon=True)
        self._thread.start()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """A callback stream: wait until it ends (True) or the time is up
        (False); raises what ended it."""
        done = getattr(self, "_done", None)
        if done is None:
            raise StateError(-20036, detail="wait() is for a stream with a callback")
        if not done.wait(timeout):
            return False
        self._thread.join()
        self._raise_error()
        return True

    def _raise_error(self) -> None:
        error, self._error = getattr(self, "_error", None), None
        if error is not None:
            raise error

    def _stop_run(self) -> None:
        with self._lock:
            self._closed = True
            started, self._started = self._started, False
        if started:
            self._ai._stop(self._handle)

    def close(self) -> None:
        """Stop the acquisition (again is harmless). A callback stream's
        thread is joined, and what ended it is raised."""
        self._stop_run()
        thread = getattr(self, "_thread", None)
        if thread is not None and thread is not threading.current_thread():
            thread.join()
            self._raise_error()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self._closed else "running" if self._started else "not started"
        return f"<dq4410.Stream of {self.block} scans per block ({state})>"


class AnalogOutput:
    """One analog output channel; its range is set by configure() or, on the
    first write, -10..10 V."""

    def __init__(self, card: Card, channel: int):
        self._card = card
        self.channel = channel
        self.span: Optional[Tuple[float, float]] = None

    def configure(self, minimum: float = -10.0, maximum: float = 10.0) -> None:
        """Claim the channel for this process and pick the output range that
        covers minimum..maximum volts."""
        check(api().AO_InitChan(self._card.handle, self.channel, float(minimum), float(maximum)))
        self.span = (float(minimum), float(maximum))

    def write(self, volts: Union[float, Sequence[float], np.ndarray], timeout: float = 5.0) -> None:
        """Output one value or a sequence of values (as fast as the card takes
        them); the last one stays on the output. Values outside the
        configured minimum..maximum (or NaN) are refused before anything is
        sent."""
        values = np.ascontiguousarray(np.atleast_1d(np.asarray(volts, dtype=np.float64)).reshape(-1))
        if values.size == 0:
            raise ArgumentError(-20022, detail="no values to write")
        if self.span is None:
            self.configure()
        low, high = self.span
        outside = ~((values >= low) & (values <= high))  # NaN is outside too
        if outside.any():
            bad = values[np.argmax(outside)]
            raise ArgumentError(-20022, detail=(
                f"{bad:g} V on AO channel {self.channel}: outside its range {low:g}..{high:g} V "
                f"(configure(minimum, maximum) sets it)"))
        check(api().AO_Write(self._card.handle, self.channel, values.size, 1, values.ctypes.data, 0,
                             float(timeout)))

    def play(self, samples: Union[Sequence[float], np.ndarray], rate: float, repeat: Optional[int] = None,
             seconds: Optional[float] = None, wait: bool = True) -> "_paced.Playback":
        """Output `samples` (volts) at `rate` samples/s, paced by the library
        (each sample at its own deadline on the monotonic clock): once, or
        `repeat` times over (0: until stop()), or for `seconds`. With wait the
        call returns when the last sample is out; else at once, and the
        Playback it returns has wait(), stop() and report() (achieved rate,
        worst and p99 lateness). A rate above what the card's path holds
        (`card.info["ao"]["paced_limit"]`, shared by the card's channels) is
        refused. Values outside the configured range are refused before
        anything is sent."""
        return _paced.play(self, samples, rate, repeat, seconds, wait)

    def __repr__(self) -> str:
        span = "not configured" if self.span is None else f"{self.span[0]:g}..{self.span[1]:g} V"
        return f"AnalogOutput(channel={self.channel}, {span})"


class DigitalIO:
    """The 16 digital inputs (read) and the 16 digital outputs (write)."""

    def __init__(self, card: Card):
        self._card = card

    def read(self) -> int:
        """The inputs as a 16-bit mask: bit i is line i."""
        lines = np.zeros(DIGITAL_INPUTS, dtype=np.uint8)
        check(api().DIO_Read(self._card.handle, 0, lines.ctypes.data, DIGITAL_INPUTS))
        return int(np.dot(lines.astype(np.uint32), 1 << np.arange(DIGITAL_INPUTS, dtype=np.uint32)))

    def write(self, mask: Union[int, Sequence[Any]]) -> None:
        """Set the outputs from a 16-bit mask (0x00A5), or from up to 16 truth
        values (line 0 first; lines not given go low)."""
        if isinstance(mask, (str, bytes)):
            raise TypeError("mask: an int such as 0x00A5 or up to 16 truth values, not a string")
        if isinstance(mask, (numbers.Integral, np.integer)) and not isinstance(mask, bool):
            if not 0 <= int(mask) <= 0xFFFF:
                raise ArgumentError(-20022, detail=f"mask {int(mask):#x}: 16 bits (0..0xFFFF)")
            lines = np.array([(int(mask) >> i) & 1 for i in _builtin_range(DIGITAL_OUTPUTS)], dtype=np.uint8)
        elif isinstance(mask, bool):
            raise TypeError("mask: an int such as 0x00A5 or up to 16 truth values, not a bool")
        else:
            lines = np.array([1 if v else 0 for v in mask], dtype=np.uint8)
            if lines.size == 0 or lines.size > DIGITAL_OUTPUTS:
                raise ArgumentError(-20022, detail=f"{lines.size} line values: give 1 to 16")
        check(api().DIO_Write(self._card.handle, 1, lines.ctypes.data, lines.size))

    def __repr__(self) -> str:
        return "DigitalIO(16 inputs, 16 outputs)"
