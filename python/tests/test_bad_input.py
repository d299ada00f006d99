"""What the package's own functions refuse: files that cannot be recordings
raise dq4410's FileError (the system's reason in its text), a cut scan is
said with the bytes left out, and codes no sample word can hold are an
error, never wrapped into another voltage."""

import errno
import math
import os
import struct
import warnings

import numpy as np
import pytest

import dq4410

HEADER = struct.pack("<6I", 24, 0xE0014410, 0, 1, 1, 1000)


def file_of(tmp_path, data, name="f.dat"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


@pytest.mark.parametrize("make,kind,code,said", [
    (lambda d: str(d / "missing.dat"), dq4410.FileError, -20062, os.strerror(errno.ENOENT)),
    (lambda d: str(d), dq4410.FileError, -20062, "a directory"),
    (lambda d: "/tmp", dq4410.FileError, -20062, "a directory"),
    (lambda d: str(d / "missing" / "deeper.dat"), dq4410.FileError, -20062, os.strerror(errno.ENOENT)),
    (lambda d: file_of(d, HEADER) + "/inside", dq4410.FileError, -20062, os.strerror(errno.ENOTDIR)),
    (lambda d: file_of(d, b""), dq4410.FileTypeError, -20063,
     "0 bytes, shorter than a recording's 24-byte header"),
    (lambda d: file_of(d, HEADER[:10]), dq4410.FileTypeError, -20063,
     "10 bytes, shorter than a recording's 24-byte header"),
    (lambda d: "/dev/null", dq4410.FileError, -20062, "not a regular file"),
], ids=["missing", "directory", "/tmp", "missing folder", "below a file", "empty", "short", "device"])
def test_read_dat_raises_the_package_s_file_errors(tmp_path, make, kind, code, said):
    path = make(tmp_path)
    with pytest.raises(kind) as e:
        dq4410.read_dat(path)
    assert e.value.code == code and isinstance(e.value, dq4410.Error)
    assert str(e.value) == f"{dq4410.english_text(code)} ({code}): {path}: {said}"


def test_a_file_without_read_permission_is_a_file_error(tmp_path):
    path = tmp_path / "locked.dat"
    path.write_bytes(HEADER)
    path.chmod(0)
    try:
        if os.access(path, os.R_OK):
            pytest.skip("this user reads any file (root)")
        with pytest.raises(dq4410.FileError) as e:
            dq4410.read_dat(path)
        assert isinstance(e.value.__cause__, PermissionError)
    finally:
        path.chmod(0o600)


@pytest.mark.parametrize("extra,scans,ignored", [(b"", 3, 0), (b"\1\0\0\0", 3, 4), (b"\1\0\0\0\2\0\0", 3, 7)])
def test_a_cut_scan_is_left_out_and_said(tmp_path, extra, scans, ignored):
    path = tmp_path / "cut.dat"
    path.write_bytes(HEADER + np.arange(6, dtype="<u4").tobytes() + extra)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rec = dq4410.read_dat(path)
    assert rec.scans == scans and rec.trailing_bytes == ignored
    said = [str(w.message) for w in caught if issubclass(w.category, dq4410.TruncatedWarning)]
    if ignored:
        assert said == [f"{path}: the last {ignored} bytes are an incomplete scan and were ignored "
                        f"({scans} whole scans read)"]
        assert caught[0].filename == __file__  # points at the caller
    else:
        assert said == []


@pytest.mark.parametrize("codes", [[-1], [2**33], [2**32], [0, 8191, -5], [2**70], [1.5], [math.nan],
                                   [math.inf], np.array([-1], dtype=np.int8), np.array([2**40], dtype=np.uint64)],
                         ids=["-1", "2**33", "2**32", "-5 among others", "2**70", "1.5", "nan", "inf", "int8 -1",
                              "uint64 2**40"])
def test_to_volts_refuses_what_no_sample_word_holds(codes):
    with pytest.raises(dq4410.ArgumentError) as e:
        dq4410.to_volts(codes, 1)
    assert e.value.code == -20022


@pytest.mark.parametrize("codes,volts", [
    ([0, 8191], [-10.0, 10.0]),
    ([2**32 - 1], [10.0]),                        # a word's low 13 bits are the code, as in the library
    (np.array([8191], dtype=np.int64), [10.0]),
    ([4096.0], [4096 * 20.0 / 8191.0 - 10.0]),
    (np.array([True]), [1 * 20.0 / 8191.0 - 10.0]),
])
def test_to_volts_still_takes_every_sample_word(codes, volts):
    np.testing.assert_array_equal(dq4410.to_volts(codes, 1), volts)


def test_to_volts_refuses_what_is_no_number():
    with pytest.raises(TypeError):
        dq4410.to_volts(["a"], 1)
