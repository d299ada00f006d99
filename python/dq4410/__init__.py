"""Drive DQ4410 data-acquisition cards: numpy arrays over the driver library.

    import dq4410
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(4), range="±10V", rate=10_000)
        print(card.ai.rate)                   # what the card actually runs
        volts = card.ai.read(1000)            # 4 × 1000 (channels × scans), volts
        with card.ai.stream(1024) as blocks:  # continuous, 4 × 1024 per block
            for block in blocks:
                ...
        card.ao[1].write(2.5)
        card.ao[2].play(np.sin(np.arange(100) / 100 * 2 * np.pi), rate=1000, seconds=2)
        print(card.info)                      # backend, USB path, ranges, rates, holders...
        card.dio.write(0x00FF); mask = card.dio.read()
    rec = dq4410.read_dat("run.dat")          # header + memmap, codes channels × scans

Arrays are channels × scans everywhere; order="scans" gives scans × channels.
Every non-zero status of the library raises dq4410.Error or the subclass
of its kind (TimeoutError, OverflowError, DeviceGoneError, ArgumentError,
ClaimedError, StateError, NoDeviceError, FileError): .code, the library's
own text .text, an English str().
"""

from ._errors import (MESSAGES, ArgumentError, ChannelError, ClaimedError, DeviceGoneError, Error, FileError, FileTypeError,
                      NoDeviceError, OverflowError, StateError, TimeoutError, english_text, error_for)
from ._library import LIBRARY_VARIABLE, error_text, library_path
from .card import (AI_RANGES, TRIGGERS, AnalogInput, AnalogOutput, Card, DigitalIO, Stream, actual_rate,
                   card_seconds, device_count, open, to_volts)
from ._paced import Playback
from .recording import Recording, TruncatedWarning, read_dat
from .trigger import Capture
from .group import CardGroup, GroupAnalogInput, GroupStream, open_group

__all__ = ["AI_RANGES", "Capture", "CardGroup", "GroupAnalogInput", "GroupStream", "open_group", "LIBRARY_VARIABLE", "MESSAGES", "TRIGGERS", "AnalogInput", "AnalogOutput",
           "ArgumentError", "Card", "ChannelError", "ClaimedError", "DeviceGoneError", "DigitalIO", "Error", "FileError",
           "FileTypeError", "NoDeviceError", "OverflowError", "Playback", "Recording", "StateError", "Stream",
           "TimeoutError", "TruncatedWarning", "actual_rate", "card_seconds", "device_count", "english_text", "error_for",
           "error_text", "library_path", "open", "read_dat", "to_volts"]
__version__ = "1.0.0"
