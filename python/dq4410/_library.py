"""Loading the driver library and binding its exports by ordinal."""

from __future__ import annotations

import ctypes
import os
import pathlib
import subprocess
import sys
import threading
from typing import Iterator, Optional, Tuple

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

# Exports outside the ordinal table, bound by name: name: (argument types).
_NAMED_EXPORTS = {
    "GetDeviceDescription": [_c_uint, ctypes.c_char_p, _c_uint, ctypes.POINTER(_c_uint)],
    "AO_GetPlayLimit": [HANDLE, ctypes.POINTER(ctypes.c_double)],
    "AO_Play": [HANDLE, _c_uint, _c_uint, _ptr, ctypes.c_double, _c_uint],
    "AO_GetPlayReport": [HANDLE, _c_uint, _ptr, _c_uint],
}

LIBRARY_VARIABLE = "DQ4410_LIBRARY"
SONAME = "libDQ4410_64.so.1"

_api = None
_lock = threading.Lock()


class _Api:
    path: str
    library: ctypes.CDLL


def _in_tree() -> Optional[str]:
    """The library of the build tree this package sits in (a source checkout)."""
    path = pathlib.Path(__file__).resolve().parents[2] / "build" / "bin" / "libDQ4410_64.so"
    return str(path) if path.exists() else None


def _pkg_config_libdir() -> Optional[str]:
    """libdir of dq4410.pc (a library put somewhere by `cmake --install`,
    with PKG_CONFIG_PATH naming its lib/pkgconfig)."""
    try:
        r = subprocess.run(["pkg-config", "--variable=libdir", "dq4410"], capture_output=True, text=True,
                           timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = r.stdout.strip()
    return libdir if r.returncode == 0 and libdir else None


def _candidates() -> Iterator[str]:
    """Where the library is looked for, in order (see the package's README);
    pkg-config is asked only when the earlier places had nothing."""
    env = os.environ.get(LIBRARY_VARIABLE)
    if env:
        yield env
        return
    tree = _in_tree()
    if tree:
        yield tree
    yield SONAME  # the dynamic linker's own search: ldconfig's cache, LD_LIBRARY_PATH
    seen = set()
    libdir = _pkg_config_libdir()
    for folder in ([libdir] if libdir else []) + [os.path.join(sys.prefix, "lib"), "/usr/local/lib"]:
        path = os.path.join(folder, SONAME)
        if path not in seen:
            seen.add(path)
            yield path


def library_path() -> str:
    """The file the library is loaded from (loading it if need be)."""
    return api().path


def _load() -> Tuple[ctypes.CDLL, str]:
    tried = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            tried.append(f"{path} ({e})")
    if os.environ.get(LIBRARY_VARIABLE):
        raise OSError(f"cannot load the DQ4410 library named by {LIBRARY_VARIABLE}: " + "; ".join(tried))
    raise OSError("cannot find the DQ4410 library " + SONAME + "; tried " + "; ".join(tried) +
                  f". Set {LIBRARY_VARIABLE} to its path, or PKG_CONFIG_PATH to the lib/pkgconfig "
                  "folder of the prefix it was installed to (or run ldconfig after installing it)")


def api() -> _Api:
    """The bound exports, loading the library on first use."""
    global _api
    with _lock:
        if _api is None:
            lib, path = _load()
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
            # A library from before these has none of them: the calls that
            # need one say so when they are made.
            for name, argtypes in _NAMED_EXPORTS.items():
                function = getattr(lib, "DQ4410_" + name, None)
                if function is not None:
                    function.restype = _c_int32
                    function.argtypes = argtypes
                    setattr(bound, name, function)
            _api = bound
        return _api


def error_text(code: int) -> str:
    """The library's own text for a status code (Chinese), decoded from GBK."""
    buffer = ctypes.create_string_buffer(128)
    api().GetErrorString(int(code), buffer, len(buffer))
    return buffer.value.decode("gbk", errors="replace")

