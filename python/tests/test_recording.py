"""read_dat on recordings written by `dq4410 record` and by Morvik's recorder."""

import os
import struct
import subprocess

import numpy as np
import pytest

import dq4410
from dq4410_sim import counter_faults


def check_counter_recording(rec, scans_at_least):
    assert (rec.first_channel, rec.last_channel, rec.range_code, rec.rate) == (0, 3, 1, 10000)
    assert rec.codes.shape[1] == 4 and rec.scans >= scans_at_least
    assert isinstance(rec.codes, np.memmap)
    assert counter_faults(rec.codes.T) == []
    np.testing.assert_array_equal(rec.volts(0, 50), rec.codes[:50] * 20.0 / 8191.0 - 10.0)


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
    np.testing.assert_array_equal(rec.codes, [[1, 2], [3, 4]])


def test_read_dat_of_a_header_only_file(tmp_path):
    path = tmp_path / "empty.dat"
    path.write_bytes(header(first=2, last=5))
    rec = dq4410.read_dat(path)
    assert rec.codes.shape == (0, 4) and list(rec.channels) == [2, 3, 4, 5]


@pytest.mark.parametrize("data", [header(magic=0xE0014411), header(length=28), header(first=3, last=2),
                                  header(last=16), header()[:20]])
def test_read_dat_refuses_what_is_not_a_recording(tmp_path, data):
    path = tmp_path / "bad.dat"
    path.write_bytes(data)
    with pytest.raises(ValueError):
        dq4410.read_dat(path)
