"""Drive DQ4410 data-acquisition cards: numpy arrays over the driver library.

    import dq4410
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(4), range="±10V", rate=10_000)
        volts = card.ai.read(1000)            # 4 × 1000, volts
        for block in card.ai.stream(1024):    # continuous, 4 × 1024 per block
            ...
        card.ao[1].write(2.5)
        card.dio.write(0x00FF); mask = card.dio.read()
    rec = dq4410.read_dat("run.dat")          # header + memmap of the codes

Every non-zero status of the library raises dq4410.Error (.code, .text).
"""

from ._library import Error, error_text, library_path
from .card import AI_RANGES, Card, device_count, open, to_volts
from .recording import Recording, read_dat

__all__ = ["AI_RANGES", "Card", "Error", "Recording", "device_count", "error_text", "library_path",
           "open", "read_dat", "to_volts"]
__version__ = "1.0.0"
