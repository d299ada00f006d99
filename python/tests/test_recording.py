"""read_dat on recordings written by `dq4410 record` and by Morvik's recorder."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import dq4410
from dq4410_sim import counter_faults


def check_counter_recording(rec, scans_at_least):
    assert (rec.first_channel, rec.last_channel, rec.range_code, rec.rate) == (0, 3, 1, 10000)
    assert rec.codes.shape[0] == 4 and rec.scans >= scans_at_least
    assert isinstance(rec.codes, np.memmap)
    assert counter_faults(rec.codes) == []
    np.testing.assert_array_equal(rec.volts(0, 50), rec.codes[:, :50] * 20.0 / 8191.0 - 10.0)


def test_read_dat_of_a_cli_recording(sim, tmp_path):
    sim.simctl("set", "0", "ai0=counter", "ai1=counter", "ai2=counter", "ai3=counter")
    path = tmp_path / "cli.dat"
    r = subprocess.run([os.environ["DQ4410_CLI"], "record", "-c", "0-3", "-r", "10", "-R", "10000",
                        "-t", "1", "-o", str(path), "--progress", "off"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    rec = dq4410.read_dat(path)
    check_counter_recording(rec, 10000)
    assert rec.scans == 10000


def test_read_dat_of_an_app_recording(tmp_path):
    recorder = os.environ.get("DQ4410_APP_RECORDER")
    if not recorder:
        pytest.skip("built without the application")
    path = tmp_path / "app.dat"
    r = subprocess.run([recorder, str(path)], capture_output=True, text=True, timeout=300,
                       env={**os.environ, "QT_QPA_PLATFORM": "offscreen"})
    assert r.returncode == 0, r.stdout + r.stderr
    rec = dq4410.read_dat(path)
    check_counter_recording(rec, 8000)
    assert rec.scans % 1000 == 0  # the window appends whole blocks of 1000 scans


def header(first=0, last=1, range_code=1, rate=1000, length=24, magic=0xE0014410):
    return struct.pack("<6I", length, magic, first, last, range_code, rate)


def test_read_dat_leaves_out_an_incomplete_scan(tmp_path):
    path = tmp_path / "cut.dat"
    path.write_bytes(header() + struct.pack("<5I", 1, 2, 3, 4, 5))
    rec = dq4410.read_dat(path)
    assert rec.scans == 2
    np.testing.assert_array_equal(rec.codes, [[1, 3], [2, 4]])  # channels × scans
    np.testing.assert_array_equal(dq4410.read_dat(path, order="scans").codes, [[1, 2], [3, 4]])


def test_read_dat_of_a_header_only_file(tmp_path):
    path = tmp_path / "empty.dat"
    path.write_bytes(header(first=2, last=5))
    rec = dq4410.read_dat(path)
    assert rec.codes.shape == (4, 0) and list(rec.channels) == [2, 3, 4, 5] and rec.scans == 0


@pytest.mark.parametrize("data", [header(magic=0xE0014411), header(length=28), header(first=3, last=2),
                                  header(last=16), header()[:20]])
def test_read_dat_refuses_what_is_not_a_recording(tmp_path, data):
    path = tmp_path / "bad.dat"
    path.write_bytes(data)
    with pytest.raises(ValueError):
        dq4410.read_dat(path)


PACKAGE_DIR = os.path.join(os.path.dirname(__file__), "..")


def test_read_dat_refuses_a_fifo_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "pipe.dat"
    os.mkfifo(fifo)
    r = subprocess.run([sys.executable, "-c", f"import dq4410; dq4410.read_dat({str(fifo)!r})"],
                       capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": PACKAGE_DIR})
    assert "dq4410._errors.FileError: cannot open the file (-20062)" in r.stderr, r.stderr
    assert "not a regular file" in r.stderr


def test_read_dat_of_a_file_the_system_gives_no_size_for():
    """/proc/self/environ is a regular file of size 0 whose content is the
    environment: one that starts with a recording's header has a header but
    no size, and so no scans."""
    strings = header(first=0, last=1).split(b"\0")[:-1]  # the environment's NULs make the zero bytes
    env = strings + [b"PYTHONPATH=" + os.path.abspath(PACKAGE_DIR).encode(),
                     b"DQ4410_LIBRARY=" + os.environ["DQ4410_LIBRARY"].encode()]
    script = ("import dq4410; r = dq4410.read_dat('/proc/self/environ'); "
              "print(r.first_channel, r.last_channel, r.scans, r.codes.shape)")
    helper = (
        "import ctypes, sys\n"
        "python = sys.executable.encode()\n"
        "env = [bytes.fromhex(h) for h in sys.argv[2:]]\n"
        "argv = (ctypes.c_char_p * 4)(python, b'-c', sys.argv[1].encode(), None)\n"
        "envp = (ctypes.c_char_p * (len(env) + 1))(*env, None)\n"
        "ctypes.CDLL(None, use_errno=True).execve(python, argv, envp)\n"
        "sys.exit('execve failed')\n")
    r = subprocess.run([sys.executable, "-c", helper, script, *[s.hex() for s in env]],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "1", "0", "(2,", "0)"]


def test_repr_of_a_recording(tmp_path):
    path = tmp_path / "r.dat"
    path.write_bytes(header(first=4, last=5, range_code=3, rate=500) + struct.pack("<4I", 1, 2, 3, 4))
    text = repr(dq4410.read_dat(path))
    assert "channels 4-5" in text and "0-10V" in text and "500 samples/s" in text and "2 scans" in text


def test_layout_constants_are_those_morvik_and_the_cli_use():
    """The header length, magic word and channel limit read_dat checks are
    the ones of the C++ module that Morvik and dq4410 write and read with."""
    from dq4410 import recording
    out = subprocess.run([os.environ["DQ4410_DAT_CONSTANTS"]], capture_output=True, text=True, timeout=60,
                         check=True).stdout
    cpp = {name: int(value, 0) for name, value in (line.split() for line in out.splitlines())}
    assert cpp == {"header_length": recording.HEADER_LENGTH, "magic": recording.MAGIC,
                   "max_channels": recording.MAX_CHANNELS}
