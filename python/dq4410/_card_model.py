"""The card as data: its input ranges, output ranges and the facts the rest
of the package takes from here. A copy of the C++ card model
(wire/card_model.h), which the library, the simulated card, Morvik and the
command-line tool use; the package's tests check this copy against the
`card_constants` program, which prints that one. A new input range is one
row of AI_RANGE_TABLE."""

from __future__ import annotations

from typing import NamedTuple


class AIRange(NamedTuple):
    code: int  # the library's range code
    min_volts: float  # code 0
    max_volts: float  # code 8191
    label: str  # how the package names it: "±5V"

    @property
    def symmetric(self) -> bool:
        return self.min_volts == -self.max_volts

    @property
    def from_zero(self) -> bool:
        return self.min_volts == 0.0


AI_RANGE_TABLE = (
    AIRange(0, -5.0, 5.0, "±5V"),
    AIRange(1, -10.0, 10.0, "±10V"),
    AIRange(2, -2.5, 2.5, "±2.5V"),
    AIRange(3, 0.0, 10.0, "0-10V"),
)
AO_RANGE_VOLTS = {0: (0.0, 5.0), 1: (0.0, 10.0), 2: (0.0, 10.8), 3: (-5.0, 5.0), 4: (-10.0, 10.0),
                  5: (-10.8, 10.8)}

MODEL = "DQ4410"
AI_CHANNELS = 16
AI_CODE_BITS = 13
BASE_CLOCK = 40_000_000.0  # Hz: the sample clock is this divided by a 32-bit divider
MAX_AGGREGATE_RATE = 250_000.0  # samples/s over all channels
FIFO_SAMPLES = 65536
AO_CHANNELS = 4
AO_CODE_BITS = 12
DIGITAL_INPUTS = 16
DIGITAL_OUTPUTS = 16
