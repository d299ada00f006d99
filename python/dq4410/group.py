"""Several cards as one acquisition.

    with dq4410.open_group([0, 1]) as group:
        group.ai.configure(channels=range(4), rate=10_000)       # every card alike
        volts = group.ai.read(1000)        # 8 × 1000: card 0's channels, then card 1's
        group.ai.rows                      # [(0, 0), (0, 1), ... (1, 3)]: (card, channel) of each row
        group.ai.alignment, group.ai.start_skew   # how the cards were started, seconds per card
        with group.ai.stream(1024) as blocks:
            for block in blocks: ...

The cards start together: on the external trigger when configure() was given
one (cards wired to one trigger line start on the same edge, scan for scan),
else one after the other by software, the instant each start call returned
measured (`start_skew`: seconds after the first card; `start_times`: the
wall clock). A card that fails stops every card of the group and raises its
error with "card N of the group" in its detail.
"""

from __future__ import annotations

import ctypes
import math
import time
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np

from ._errors import ArgumentError, Error, StateError, error_for
from ._library import api
from .card import Card, _builtin_range, _check_order, _orient, _whole, to_volts

_READ_GROUPED = 0
_NOT_STARTED = -20033


def open_group(indexes: Iterable[int]) -> "CardGroup":
    """Open cards `indexes` (e.g. [0, 1]) as one group; use as `with dq4410.open_group([0, 1]) as g:`."""
    return CardGroup(indexes)


def _raise_for(card: Card, status: int) -> None:
    if status != 0:
        raise error_for(status, f"card {card.index} of the group")


class CardGroup:
    """Open cards driven as one: `cards`, and `ai` for the acquisition on all of them."""

    def __init__(self, indexes: Iterable[int]):
        wanted = [_whole(i, "card index") for i in indexes]
        if not wanted:
            raise ArgumentError(-20001, detail="give at least one card")
        if len(set(wanted)) != len(wanted):
            raise ArgumentError(-20024, detail=f"cards {wanted}: each card once")
        self.cards: List[Card] = []
        try:
            for i in wanted:
                try:
                    self.cards.append(Card(i))
                except Error as e:
                    raise error_for(e.code, f"card {i} of the group") from e
        except BaseException:
            self.close()
            raise
        self.ai = GroupAnalogInput(self)

    def close(self) -> None:
        """Close every card (stopping whatever runs on them); the first
        failure is raised once all were closed."""
        failure: Optional[BaseException] = None
        for card in self.cards:
            try:
                card.close()
            except Error as e:
                failure = failure or e
        if failure is not None:
            raise failure

    def __enter__(self) -> "CardGroup":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<dq4410.CardGroup of cards {[c.index for c in self.cards]}>"


class GroupAnalogInput:
    """The analog input of every card of a group, configured alike."""

    def __init__(self, group: CardGroup):
        self._group = group
        self.alignment: Optional[str] = None  # "external trigger" or "software start", after a start
        self.start_skew: Dict[int, float] = {}  # card index -> seconds after the first card's start
        self.start_times: Dict[int, float] = {}  # card index -> time.time() of its start
        self.start_skew_uncertainty = 0.0  # the longest start call, seconds

    @property
    def rows(self) -> List[Tuple[int, int]]:
        """(card index, channel) of each row of the arrays."""
        return [(card.index, ch) for card in self._group.cards for ch in card.ai.channels]

    def configure(self, **settings: Any) -> None:
        """AnalogInput.configure(**settings) on every card (a rate is needed:
        the group runs timed acquisitions)."""
        if settings.get("rate") is None:
            raise ArgumentError(-20026, detail="a group runs at a rate: configure(..., rate=...)")
        for card in self._group.cards:
            try:
                card.ai.configure(**settings)
            except Error as e:
                raise error_for(e.code, f"card {card.index} of the group") from e

    def _stop_all(self) -> None:
        for card in self._group.cards:
            if card._handle is not None:
                card.ai._stop(card.handle)

    def _start_all(self) -> None:
        """Start every card, one right after the other, and note when each started."""
        cards = self._group.cards
        lib = api()
        self.start_skew, self.start_times = {}, {}
        first = None
        longest = 0.0
        for card in cards:
            before = time.monotonic()
            status = lib.AI_Start(card.handle)
            after = time.monotonic()
            if status != 0:
                self._stop_all()
                _raise_for(card, status)
            first = after if first is None else first
            longest = max(longest, after - before)
            self.start_skew[card.index] = after - first
            self.start_times[card.index] = time.time()
        external = cards[0].ai.external_trigger is not None
        self.alignment = "external trigger" if external else "software start"
        if external:
            self.start_skew = {card.index: 0.0 for card in cards}
        self.start_skew_uncertainty = 0.0 if external else longest

    def read(self, scans: int, raw: bool = False, timeout: Optional[float] = None,
             order: str = "channels") -> np.ndarray:
        """`scans` scans from every card, started together: rows are card 0's
        channels, then card 1's... (see rows); volts, or codes with raw=True."""
        _check_order(order)
        cards = self._group.cards
        if any(c.ai.first is None for c in cards):
            raise StateError(-20036, detail="configure() the group's analog input first")
        scans = _whole(scans, "scans")
        if scans < 1:
            raise ArgumentError(-20022, detail=f"scans {scans}: at least 1")
        lib = api()
        for card in cards:
            card.ai._timing(0, scans)
        self._start_all()
        blocks = []
        try:
            for card in cards:
                n = card.ai._span()
                wait = card.ai._default_timeout(scans, 10.0) if timeout is None else float(timeout)
                buffer = np.zeros(n * scans, dtype=np.uint32)
                got = ctypes.c_uint(0)
                status = lib.AI_Read(card.handle, scans, ctypes.byref(got), buffer.ctypes.data, buffer.size,
                                     _READ_GROUPED, wait)
                _raise_for(card, status)
                codes = card.ai._pick(buffer.reshape(n, scans))
                blocks.append(codes if raw else to_volts(codes, card.ai.range_code))
        finally:
            self._stop_all()
        return _orient(np.ascontiguousarray(np.vstack(blocks)), order)

    def stream(self, block: int = 1024, raw: bool = False, timeout: Optional[float] = None,
               buffer_seconds: float = 2.0, order: str = "channels") -> "GroupStream":
        """Continuous acquisition on every card: a GroupStream of arrays of
        all the group's rows × block scans."""
        return GroupStream(self, block, raw, timeout, buffer_seconds, _check_order(order))

    def __repr__(self) -> str:
        return f"GroupAnalogInput(cards {[c.index for c in self._group.cards]}, alignment={self.alignment!r})"


class GroupStream:
    """A continuous acquisition of a group; iterate for blocks, close() or
    leave the `with` block to stop every card."""

    def __init__(self, ai: GroupAnalogInput, block: int, raw: bool, timeout: Optional[float],
                 buffer_seconds: float, order: str):
        self._ai = ai
        self.block = _whole(block, "block")
        if self.block < 1:
            raise ArgumentError(-20022, detail=f"block {self.block}: at least 1 scan")
        self.raw, self.order, self._timeout = raw, order, timeout
        self._buffer_seconds = float(buffer_seconds)
        self._started = self._closed = False

    def _start(self) -> None:
        cards = self._ai._group.cards
        if any(c.ai.first is None or not c.ai.timed for c in cards):
            raise StateError(-20036, detail="configure(..., rate=...) the group's analog input first")
        for card in cards:
            card.ai._timing(1, max(self.block, math.ceil(card.ai.requested_rate * self._buffer_seconds)))
        self._ai._start_all()
        self._started = True

    def __iter__(self) -> "GroupStream":
        return self

    def __next__(self) -> np.ndarray:
        if self._closed:
            raise StopIteration
        if not self._started:
            self._start()
        lib = api()
        blocks = []
        for card in self._ai._group.cards:
            n = card.ai._span()
            wait = card.ai._default_timeout(self.block, 5.0) if self._timeout is None else float(self._timeout)
            buffer = np.empty(n * self.block, dtype=np.uint32)
            got = ctypes.c_uint(0)
            status = lib.AI_Read(card.handle, self.block, ctypes.byref(got), buffer.ctypes.data, buffer.size,
                                 _READ_GROUPED, wait)
            if status != 0:
                self.close()
                _raise_for(card, status)
            codes = card.ai._pick(buffer.reshape(n, self.block))
            blocks.append(codes if self.raw else to_volts(codes, card.ai.range_code))
        return _orient(np.ascontiguousarray(np.vstack(blocks)), self.order)

    def close(self) -> None:
        """Stop every card of the group (again is harmless)."""
        started, self._started = self._started, False
        self._closed = True
        if started:
            self._ai._stop_all()

    def __enter__(self) -> "GroupStream":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
