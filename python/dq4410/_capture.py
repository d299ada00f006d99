"""The companion library libDQ4410Capture_64 (the software trigger), bound
through ctypes by name: it lives beside the driver library and shares its
status codes."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Iterator

from ._library import library_path

CAPTURE_VARIABLE = "DQ4410_CAPTURE_LIBRARY"
CAPTURE_SONAME = "libDQ4410Capture_64.so.1"

SLOPES = {"rising": 0, "falling": 1, "entering": 2, "leaving": 3}


class TrigConfig(ctypes.Structure):
    _fields_ = [("nChannels", ctypes.c_uint32), ("nChannel", ctypes.c_uint32), ("nRange", ctypes.c_uint32),
                ("nSlope", ctypes.c_uint32), ("dLevel", ctypes.c_double), ("dLevelHigh", ctypes.c_double),
                ("dHysteresis", ctypes.c_double), ("nPreScans", ctypes.c_uint32), ("nPostScans", ctypes.c_uint32),
                ("nCaptures", ctypes.c_uint32), ("dRate", ctypes.c_double)]


class TrigCapture(ctypes.Structure):
    _fields_ = [("nTriggerScan", ctypes.c_uint64), ("nFirstScan", ctypes.c_uint64),
                ("dTriggerTime", ctypes.c_double), ("dTriggerVolts", ctypes.c_double),
                ("nNumber", ctypes.c_uint32), ("nPreScans", ctypes.c_uint32), ("nPostScans", ctypes.c_uint32),
                ("nChannels", ctypes.c_uint32)]


_lib = None
_lock = threading.Lock()


def _candidates() -> Iterator[str]:
    env = os.environ.get(CAPTURE_VARIABLE)
    if env:
        yield env
        return
    folder = os.path.dirname(library_path())
    for name in (CAPTURE_SONAME, "libDQ4410Capture_64.so"):
        yield os.path.join(folder, name)
    yield CAPTURE_SONAME


def capture_library() -> ctypes.CDLL:
    """The companion library, loaded on first use from beside the driver library."""
    global _lib
    with _lock:
        if _lib is None:
            tried = []
            for path in _candidates():
                try:
                    lib = ctypes.CDLL(path)
                    break
                except OSError as e:
                    tried.append(f"{path} ({e})")
            else:
                raise OSError("cannot load the DQ4410 trigger library " + CAPTURE_SONAME + "; tried " +
                              "; ".join(tried) + f". Set {CAPTURE_VARIABLE} to its path")
            p = ctypes.c_void_p
            lib.DQ4410_Trig_Create.argtypes = [ctypes.POINTER(TrigConfig), ctypes.POINTER(p)]
            lib.DQ4410_Trig_Destroy.argtypes = [p]
            lib.DQ4410_Trig_Feed.argtypes = [p, p, ctypes.c_uint32]
            lib.DQ4410_Trig_Next.argtypes = [p, p, ctypes.c_uint32, ctypes.POINTER(TrigCapture)]
            lib.DQ4410_Trig_Status.argtypes = [p, p, p, p]
            for f in ("DQ4410_Trig_Create", "DQ4410_Trig_Destroy", "DQ4410_Trig_Feed", "DQ4410_Trig_Next",
                      "DQ4410_Trig_Status"):
                getattr(lib, f).restype = ctypes.c_int32
            _lib = lib
        return _lib
