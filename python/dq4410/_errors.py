"""The library's status codes as Python exceptions.

Every non-zero status becomes an instance of `Error` or of the subclass for
its kind (`TimeoutError`, `OverflowError`, `DeviceGoneError`,
`ArgumentError`, ...), carrying `.code`, the library's own text `.text`
(Chinese, as the library gives it), and a `str()` in the user's language:
English, or where the locale asks for Chinese the gettext catalog's text
(_messages.py).

The English texts live in the one table `MESSAGES` below, one per code; they
are the catalogs' keys.
"""

from __future__ import annotations

from typing import Dict, Optional, Type

from ._messages import tr

# status code -> English text (what str() of the exception shows).
MESSAGES: Dict[int, str] = {
    0: "no error",
    -20001: "no such card",
    -20002: "bad card handle",
    -20003: "cannot get the card's address",
    -20004: "no driver for the card",
    -20005: "null pointer argument",
    -20006: "no text for this status code",
    -20007: "output buffer too small",
    -20008: "bad clock source",
    -20009: "bad trigger edge",
    -20010: "bad clock direction",
    -20011: "bad trigger source",
    -20012: "bad trigger direction",
    -20013: "bad trigger slope",
    -20014: "bad trigger edge setting",
    -20015: "the card failed (a transfer failed or the card is gone)",
    -20016: "bad sync clock output setting",
    -20017: "clock divider is 0",
    -20018: "bad trigger channel",
    -20019: "timed out",
    -20020: "bad PXI trigger setting",
    -20021: "bad base address",
    -20022: "value out of range",
    80001: "temperature above its limit",
    -20023: "bad channel number",
    -20024: "card opened twice",
    -20025: "started again before it stopped",
    -20026: "bad sample rate",
    -20027: "bad input range",
    -20028: "bad AI mode",
    -20029: "bad trigger mode",
    -20030: "bad trigger type",
    -20031: "busy",
    -20032: "no wait event registered",
    -20033: "analog input not started",
    -20034: "bad gain or terminal setting",
    -20035: "analog input held by another program",
    -20036: "analog input not set up",
    -20037: "analog input already running",
    -20038: "bad fill mode",
    -20039: "bad AI sample mode",
    -20040: "AI buffer too large",
    -20041: "AI driver error",
    -20042: "no timing configured",
    -20043: "bad DIO direction",
    -20044: "bad counter mode",
    -20045: "AI buffer overflow: samples were lost",
    -20046: "bad AI minimum",
    -20047: "bad AI maximum",
    -20048: "bad AI minimum and maximum",
    -20049: "bad AO minimum",
    -20050: "bad AO maximum",
    -20051: "bad AO minimum and maximum",
    -20052: "analog output already running",
    -20053: "analog output channel held by another program",
    -20054: "analog output channel not set up",
    -20055: "analog output not started",
    -20056: "AO buffer too large",
    -20057: "bad AO stop mode",
    -20058: "out of memory",
    -20059: "AI single read above its maximum",
    -20060: "AI single read below its minimum",
    -20061: "cannot create the file",
    -20062: "cannot open the file",
    -20063: "not a file of this type",
    -20064: "no reference clock",
    -20065: "PXI trigger already taken",
    -20066: "PXI trigger line outside 0..7",
    -20067: "bad PXI trigger function",
    -20068: "bad PXI trigger direction",
    -20069: "no such start signal",
    -20070: "above the RAM's maximum",
    -20071: "no segment set",
    -20072: "calibration disabled",
    -20073: "calibration failed",
    -20074: "trigger level out of range",
    -20075: "trigger points out of range",
    -20076: "function not configured",
    -20077: "bad counter parameter",
    -20078: "counter measuring time out of range",
    -20080: "internal buffer too large",
    -20081: "not running",
    -20082: "not set up",
}


def english_text(code: int) -> str:
    """The English text of a status code."""
    return MESSAGES.get(int(code), MESSAGES[-20006])


class Error(Exception):
    """A non-zero status: `.code`, the library's text `.text` (Chinese),
    `.detail` (what the package adds: a value, a channel), and `str()` in
    the user's language (English unless the locale asks for Chinese)."""

    code: int
    text: str
    detail: str

    def __init__(self, code: int, text: Optional[str] = None, detail: str = ""):
        self.code = int(code)
        if text is None:
            from ._library import error_text  # the library's own text
            try:
                text = error_text(self.code)
            except OSError:
                text = ""
        self.text = text
        self.detail = detail
        super().__init__(str(self))

    def __reduce__(self):
        return (type(self), (self.code, self.text, self.detail))

    @property
    def message(self) -> str:
        """The text of the code in the user's language: English, or a
        catalog's translation (str() adds the code and the detail)."""
        return tr(english_text(self.code))

    def __str__(self) -> str:
        line = f"{self.message} ({self.code})"
        return f"{line}: {self.detail}" if self.detail else line

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.code}, {str(self)!r})"


class ArgumentError(Error, ValueError):
    """An argument the card cannot take (a channel, range, rate, value)."""


class ChannelError(ArgumentError, IndexError):
    """A channel the card does not have (card.ao[5]): an ArgumentError, and
    an IndexError for code that indexes the channels as a list."""


class NoDeviceError(Error):
    """No card with that index."""


class DeviceGoneError(Error):
    """The card failed a transfer or left (unplugged, simulator stopped)."""


class TimeoutError(Error):  # noqa: A001 - dq4410.TimeoutError
    """The card did not deliver in time. Not the built-in TimeoutError: code
    that waits on futures or sockets catches that one as its own."""


class OverflowError(Error):  # noqa: A001 - dq4410.OverflowError
    """Samples were lost: the reader fell behind the card."""


class ClaimedError(Error):
    """The analog input or an output channel is held by another program."""


class StateError(Error):
    """The call does not fit what the card is doing (not set up, running,
    not started)."""


class FileError(Error):
    """A recording cannot be created or opened."""


class FileTypeError(FileError, ValueError):
    """The file is not a recording."""


_KINDS: Dict[Type[Error], tuple] = {
    ArgumentError: (-20005, -20007, -20008, -20009, -20010, -20011, -20012, -20013, -20014, -20016,
                    -20017, -20018, -20022, -20023, -20026, -20027, -20028, -20029, -20030, -20034,
                    -20038, -20039, -20040, -20046, -20047, -20048, -20049, -20050, -20051, -20056,
                    -20057, -20074, -20075, -20077, -20080),
    NoDeviceError: (-20001, -20004),
    DeviceGoneError: (-20015, -20041),
    TimeoutError: (-20019,),
    OverflowError: (-20045,),
    ClaimedError: (-20035, -20053),
    StateError: (-20002, -20024, -20025, -20031, -20032, -20033, -20036, -20037, -20042, -20052,
                 -20054, -20055, -20076, -20081, -20082),
    FileError: (-20061, -20062),
    FileTypeError: (-20063,),
}
KIND_OF_CODE: Dict[int, Type[Error]] = {code: kind for kind, codes in _KINDS.items() for code in codes}


def error_for(code: int, detail: str = "", text: Optional[str] = None) -> Error:
    """The exception for a status code: the subclass of its kind."""
    return KIND_OF_CODE.get(int(code), Error)(code, text, detail)


def check(status: int, detail: str = "") -> None:
    """Raise the exception of a non-zero status."""
    if status != 0:
        raise error_for(status, detail)
