"""Loading the driver library and binding its exports by ordinal."""

import ctypes
import os
import pathlib
import threading

# Pointer-sized handles; the library's "none" is -1.
HANDLE = ctypes.c_void_p
INVALID_HANDLE = ctypes.c_void_p(-1).value

_c_uint = ctypes.c_uint
_c_int32 = ctypes.c_int32
_ptr = ctypes.c_void_p  # buffers are passed as addresses

# ordinal: (name, argument types); every export answers a 32-bit status.
_EXPORTS = {
    1: ("DeviceOpen", [_c_uint, ctypes.POINTER(HANDLE)]),
    2: ("DeviceClose", [HANDLE]),
    4: ("GetDeviceCount", [ctypes.POINTER(_c_uint)]),
    5: ("GetDevicePhyID", [HANDLE, ctypes.POINTER(_c_uint)]),
    6: ("GetErrorString", [ctypes.c_int, ctypes.c_char_p, _c_uint]),
    7: ("AI_InitChan", [HANDLE, _c_uint, _c_uint, _c_uint, _c_uint]),
    8: ("AI_CfgTiming", [HANDLE, _c_uint, ctypes.c_double, _c_uint, _c_uint]),
    9: ("AI_Start", [HANDLE]),
    10: ("AI_Stop", [HANDLE]),
    11: ("AI_Read", [HANDLE, _c_uint, ctypes.POINTER(_c_uint), _ptr, _c_uint, _c_uint,
                     ctypes.c_double]),
    16: ("AI_CfgDigEdgeTrig", [HANDLE, _c_uint, _c_uint, _c_uint]),
    17: ("AI_DisableTrig", [HANDLE]),
    19: ("AI_ConvLsbToVolt", [_c_uint, _ptr, _c_uint, _ptr, _c_uint, ctypes.POINTER(_c_uint)]),
    20: ("AI_CfgDigAreaTrig", [HANDLE, _c_uint, _c_uint]),
    32: ("DIO_Write", [HANDLE, _c_uint, _ptr, _c_uint]),
    33: ("DIO_Read", [HANDLE, _c_uint, _ptr, _c_uint]),
    40: ("AO_InitChan", [HANDLE, _c_uint, ctypes.c_double, ctypes.c_double]),
    41: ("AO_Write", [HANDLE, _c_uint, _c_uint, _c_uint, _ptr, _c_uint, ctypes.c_double]),
    42: ("AO_Start", [HANDLE, _c_uint]),
    43: ("AO_Stop", [HANDLE, _c_uint, _c_uint]),
    45: ("AO_WaitDoneEvent", [HANDLE, _c_uint, ctypes.c_double]),
}

LIBRARY_VARIABLE = "DQ4410_LIBRARY"
SONAME = "libDQ4410_64.so.1"


class Error(Exception):
    """A non-zero status from the library: `.code` and the library's `.text`."""

    def __init__(self, code, text=None):
        self.code = int(code)
        self.text = text if text is not None else error_text(code)
        super().__init__(f"{self.text} ({self.code})")


class _Api:
    pass


_api = None
_lock = threading.Lock()


def library_path():
    """The file the library is loaded from (see the package's README)."""
    env = os.environ.get(LIBRARY_VARIABLE)
    if env:
        return env
    in_tree = pathlib.Path(__file__).resolve().parents[2] / "build" / "bin" / "libDQ4410_64.so"
    if in_tree.exists():
        return str(in_tree)
    return SONAME


def api():
    """The bound exports, loading the library on first use."""
    global _api
    with _lock:
        if _api is None:
            path = library_path()
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                raise OSError(f"cannot load the DQ4410 library {path}: {e}") from e
            by_ordinal = lib.DQ4410_GetProcByOrdinal
            by_ordinal.restype = ctypes.c_void_p
            by_ordinal.argtypes = [_c_uint]
            bound = _Api()
            bound.path = path
            bound.library = lib
            for ordinal, (name, argtypes) in _EXPORTS.items():
                address = by_ordinal(ordinal)
                if not address:
                    raise OSError(f"{path} has no export with ordinal {ordinal} ({name})")
                setattr(bound, name, ctypes.CFUNCTYPE(_c_int32, *argtypes)(address))
            _api = bound
        return _api


def error_text(code):
    """The library's text for a status code, decoded from GBK."""
    buffer = ctypes.create_string_buffer(128)
    api().GetErrorString(int(code), buffer, len(buffer))
    return buffer.value.decode("gbk", errors="replace")


def check(status):
    """Raise Error for a non-zero status."""
    if status != 0:
        raise Error(status)
