"""dq4410 refuses what it cannot do as asked: every value the parser would
quietly turn into 0, wrap around or take as "no limit" is a usage error
(exit status 2, one "dq4410: " line naming the option), before the card or
any file is touched."""

import os
import struct
import subprocess
import sys

import numpy as np
import pytest

CLI = os.environ.get("DQ4410_CLI", "dq4410")
UTF8 = {"LC_ALL": "C.UTF-8"}


def run(*args, env=None, timeout=60):
    return subprocess.run([CLI, *args], capture_output=True, timeout=timeout,
                          env={**os.environ, **UTF8, **(env or {})})


def mean_volts_of_ai0():
    r = run("read", "-c", "0", "-n", "256", "--no-comments")
    assert r.returncode == 0, r.stderr
    return float(np.mean([float(v) for v in r.stdout.decode().splitlines()[1:]]))


@pytest.fixture
def recording(tmp_path):
    path = tmp_path / "small.dat"
    codes = np.arange(40, dtype="<u4")
    path.write_bytes(struct.pack("<6I", 24, 0xE0014410, 0, 3, 1, 1000) + codes.tobytes())
    return path


# (arguments, what the message names); OUT stands for an output file the
# command must not create.
BAD = [
    (["ao", "0", ""], "VOLTS ''"),
    (["ao", "0", "nan"], "VOLTS 'nan'"),
    (["ao", "0", "inf"], "VOLTS 'inf'"),
    (["ao", "0", "1V"], "VOLTS '1V'"),
    (["ao", "", "1"], "CH ''"),
    (["ao", "-1", "1"], "CH '-1'"),
    (["ao", "0", "1", "-d", "-1"], "--device '-1'"),
    (["record", "-R", "1000", "-t", "nan", "-o", "OUT"], "--time 'nan'"),
    (["record", "-R", "1000", "-t", "0", "-o", "OUT"], "--time '0'"),
    (["record", "-R", "1000", "-t", "-2", "-o", "OUT"], "--time '-2'"),
    (["record", "-R", "1000", "-t", "", "-o", "OUT"], "--time ''"),
    (["record", "-R", "1000", "--buffer", "nan", "-o", "OUT"], "--buffer 'nan'"),
    (["record", "-R", "1000", "--buffer", "-1", "-o", "OUT"], "--buffer '-1'"),
    (["record", "-R", "1000", "--buffer", "1e9", "-o", "OUT"], "--buffer 1e+09: at most 16 777 216 samples"),
    (["record", "-c", "0-15", "-R", "15625", "--buffer", "70", "-o", "OUT"], "67.1089 s at 250 000 samples/s in all"),
    # A group of cards is held to the same bound, each card's buffer and chunk alike.
    (["record", "-d", "0,1", "-R", "1000", "--buffer", "1e9", "-o", "OUT"], "--buffer 1e+09: at most 16 777 216 samples"),
    (["record", "-d", "0,1", "-c", "0-15", "-R", "15625", "--buffer", "70", "-o", "OUT"],
     "67.1089 s at 250 000 samples/s in all"),
    (["record", "-R", "1000", "--stall-timeout", "nan", "-o", "OUT"], "--stall-timeout 'nan'"),
    (["record", "-R", "1000", "--stall-timeout", "-5", "-o", "OUT"], "--stall-timeout '-5'"),
    (["record", "-R", "1000", "--stall-timeout", "inf", "-o", "OUT"], "--stall-timeout 'inf'"),
    (["record", "-R", "1000", "-o", ""], "--output: an empty file name"),
    (["record", "-R", "1000", "--progress", "sometimes", "-o", "OUT"], "--progress: auto, on or off"),
    (["record", "-d", "0,1", "-R", "1000", "--progress", "sometimes", "-o", "OUT"], "--progress: auto, on or off"),
    (["read", "--timeout", "nan"], "--timeout 'nan'"),
    (["read", "--timeout", "-1"], "--timeout '-1'"),
    (["read", "--timeout", "0"], "--timeout '0'"),
    (["read", "-n", "-1"], "--scans '-1'"),
    (["read", "-o", ""], "--output: an empty file name"),
    (["read", "-d", "-1"], "--device '-1'"),
    (["read", "--continuous", "-t", "nan"], "--time 'nan'"),
    (["read", "--continuous", "-t", "0"], "--time '0'"),
    (["read", "--continuous", "--buffer", "-1"], "--buffer '-1'"),
    (["ao", "0", "--wave", "sine:1:1", "--rate", "1k", "--time", "nan"], "--time 'nan'"),
    (["ao", "0", "--wave", "sine:1:1", "--rate", "1k", "--repeat", "-1"], "--repeat '-1'"),
    (["info", "-d", "-1"], "--device '-1'"),
    (["dat", "export", "REC", "--count", "-5"], "--count '-5'"),
    (["dat", "export", "REC", "--count", "1.5"], "--count '1.5'"),
    (["dat", "export", "REC", "--from", "-1"], "--from -1"),
    (["dat", "export", "REC", "-o", ""], "--output: an empty file name"),
]


@pytest.mark.parametrize("args,named", BAD, ids=[" ".join(a) for a, _ in BAD])
def test_a_bad_value_is_a_usage_error(sim, recording, tmp_path, args, named):
    out = tmp_path / "never.dat"
    args = [str(out) if a == "OUT" else str(recording) if a == "REC" else a for a in args]
    r = run(*args)
    err = r.stderr.decode()
    assert r.returncode == 2, (r.returncode, err)
    assert err.startswith("dq4410: ") and err.count("\n") == 1 and named in err, err
    assert "bad_alloc" not in err
    assert r.stdout == b""
    assert not out.exists()
    assert sim.state()["running"] is not True


def test_an_empty_voltage_leaves_the_output_where_it_was(sim):
    sim.simctl("set", "0", "ai0=ao0")
    assert run("ao", "0", "3").returncode == 0
    assert abs(mean_volts_of_ai0() - 3.0) < 0.01
    for volts in ("", "nan", " "):
        assert run("ao", "0", volts).returncode == 2
    assert abs(mean_volts_of_ai0() - 3.0) < 0.01


@pytest.mark.parametrize("args", [["read", "-c", "0", "-n", "10"], ["list"], ["ao", "0", "1"], ["dio", "read"]])
def test_an_unknown_backend_is_refused_by_name(sim, args):
    r = run(*args, env={"DQ4410_BACKEND": "bogus"})
    assert r.returncode == 2, r.stderr
    assert r.stderr.decode() == ("dq4410: DQ4410_BACKEND 'bogus': usb (USB cards only), sim (simulated cards "
                                 "only) or all (unset: all)\n")
    assert r.stdout == b""


@pytest.mark.parametrize("value,cards", [("", 1), ("all", 1), ("sim", 1), ("usb", 0), ("bogus", 0), ("SIM", 0),
                                         ("sim ", 0)])
def test_the_library_counts_no_card_for_an_unknown_backend_and_says_why(sim, value, cards):
    package = os.path.join(os.path.dirname(__file__), "..", "..", "python")
    r = subprocess.run([sys.executable, "-c", "import dq4410; print(dq4410.device_count()); "
                                              "print(dq4410.device_count())"],
                       capture_output=True, timeout=60,
                       env={**os.environ, "PYTHONPATH": package, "DQ4410_BACKEND": value})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().split() == [str(cards)] * 2
    said = [line for line in r.stderr.decode().splitlines() if "DQ4410_BACKEND" in line]
    known = value in ("", "all", "sim", "usb")
    # Said once, however often the cards are counted.
    assert said == ([] if known else [f"DQ4410: DQ4410_BACKEND={value} is none of usb, sim, all: no card counts"])
