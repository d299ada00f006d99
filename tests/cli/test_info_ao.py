"""dq4410 info and list --json (what a card is and how it is reached), and
dq4410 ao --wave / --file (host-paced output), against a private simulated
card and, for the USB path, a card on an emulated USB bus."""

import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from test_cli import CLI, UTF8, run, text

PACKAGE = os.path.join(os.path.dirname(__file__), "..", "..", "python")


def timed_dac_codes(sim, channel):
    """(arrival in seconds, code) of each data word the card received on AO
    `channel`, in order (the simulator's timed packet log)."""
    out = []
    for line in sim.simctl("timed-packets", "0").splitlines():
        pipe, micros, data = line.split(" ")
        if pipe != "1" or not data.startswith("01"):
            continue
        word = int.from_bytes(bytes.fromhex(data[2:10]), "little")
        select, ch, value = word >> 19, (word >> 16) & 7, word & 0xFFFF
        if select == 0 and ch == channel:
            out.append((int(micros) * 1e-6, (value >> 4) & 0xFFF))
    return out


def dac_codes(sim, channel):
    """The data codes the card received on AO `channel`, in order (packet log)."""
    return [code for _, code in timed_dac_codes(sim, channel)]


def code_5v(volts):
    """The code of `volts` in the -5..5 V range (4095 codes over 10 V, cut toward zero)."""
    return int((volts + 5.0) * 409.5)


# ---- info, list --json ---------------------------------------------------------------

def test_info_json_matches_the_card(sim):
    r = run("info", "--json", env={"DQ4410_BACKEND": "sim", "DQ4410_FIFO_SAMPLES": "4096"})
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    assert info["model"] == "DQ4410" and info["index"] == 0
    assert info["backend"] == "sim" and info["served"] is False
    assert info["usb_path"] is None and info["port"] is None
    assert info["node"] == os.path.join(sim.dir, "card0")
    assert info["phy_id"] == 0  # as Morvik's title shows it: "Phy:0"
    ai = info["ai"]
    assert ai["channels"] == 16 and ai["code_bits"] == 13
    assert [(x["code"], x["min_volts"], x["max_volts"]) for x in ai["ranges"]] == [
        (0, -5, 5), (1, -10, 10), (2, -2.5, 2.5), (3, 0, 10)]
    assert ai["max_aggregate_rate"] == 250000
    assert [x["max_rate_per_channel"] for x in ai["max_rate"]] == [250000 / n for n in range(1, 17)]
    # The FIFO the library assumes when it looks for lost samples.
    assert ai["fifo_samples"] == 4096 and ai["host_buffer_samples"] == 0
    ao = info["ao"]
    assert ao["channels"] == 4 and ao["code_bits"] == 12 and ao["paced_limit"] == 20000
    assert [(x["min_volts"], x["max_volts"]) for x in ao["ranges"]] == [
        (0, 5), (0, 10), (0, 10.8), (-5, 5), (-10, 10), (-10.8, 10.8)]
    assert info["dio"] == {"inputs": 16, "outputs": 16}
    assert ai["holder"] is None and ao["holders"] == [None] * 4
    # The simulated card answers the ranges as info tells them: the top of
    # the ±2.5 V range reads back as 2.5 V.
    sim.simctl("set", "0", "ai0=dc:2.5")
    r = run("read", "-c", "0", "-r", "2.5", "-n", "4", "--no-comments")
    assert abs(float(text(r.stdout).splitlines()[-1]) - 2.5) < 0.01


def test_info_names_the_programs_holding_the_card(sim):
    recorder = subprocess.Popen([CLI, "record", "-c", "0", "-R", "1000", "-o", os.devnull, "--progress", "off"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, dq4410; c = dq4410.open(0); c.ao[2].configure(); "
                               "print('held', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": PACKAGE})
    try:
        assert holder.stdout.readline().strip() == "held"
        deadline = time.monotonic() + 20
        while sim.state()["running"] is not True and time.monotonic() < deadline:
            time.sleep(0.05)
        info = json.loads(run("info", "--json").stdout)
        assert info["ai"]["holder"] == {"pid": recorder.pid, "name": "dq4410"}
        assert info["ao"]["holders"][2]["pid"] == holder.pid
        assert [h is None for h in info["ao"]["holders"]] == [True, True, False, True]
        listed = json.loads(run("list", "--json").stdout)
        assert listed[0]["holders"]["ai"]["pid"] == recorder.pid
        assert listed[0]["analog_in"] == "claimed" and listed[0]["analog_out"] == "claimed 2"
        shown = text(run("info").stdout)
        assert f"held by dq4410 (pid {recorder.pid})" in shown
    finally:
        recorder.send_signal(signal.SIGINT)
        recorder.wait(30)
        holder.stdin.close()
        holder.wait(30)
    info = json.loads(run("info", "--json").stdout)
    assert info["ai"]["holder"] is None and info["ao"]["holders"] == [None] * 4


def test_list_json_and_table_agree(sim):
    r = run("list", "--json", env={"DQ4410_BACKEND": "sim"})
    assert r.returncode == 0, r.stderr
    cards = json.loads(r.stdout)
    assert len(cards) == 1
    assert {k: cards[0][k] for k in ("index", "backend", "phy_id", "port", "served", "analog_in",
                                     "analog_out")} == {
        "index": 0, "backend": "sim", "phy_id": 0, "port": None, "served": False,
        "analog_in": "free", "analog_out": "free"}
    table = text(run("list", env={"DQ4410_BACKEND": "sim"}).stdout).splitlines()
    assert table[1].split() == ["0", "sim", "0", "-", "free", "free"]
    sim.stop()
    assert json.loads(run("list", "--json").stdout) == []


def test_info_and_list_of_an_emulated_usb_card_name_its_port():
    usbsim = os.environ.get("DQ4410_USBSIM")
    if not usbsim:
        pytest.skip("built without the emulated USB bus")
    devices = tempfile.mkdtemp(prefix="dq4410-cli-", dir="/tmp")
    script = f"{CLI} info --json -d 0; echo '=='; {CLI} list --json"
    try:
        r = subprocess.run([usbsim, "--dir", devices, "--cards", "1", "--", "/usr/bin/env",
                            "DQ4410_BACKEND=usb", f"DQ4410_DEVICE_DIR={devices}", "/bin/sh", "-c", script],
                           capture_output=True, timeout=120, env={**os.environ, **UTF8})
    finally:
        shutil.rmtree(devices, ignore_errors=True)
    assert r.returncode == 0, r.stderr
    info_text, list_text = text(r.stdout).split("==\n")
    info = json.loads(info_text)
    assert info["backend"] == "usb" and info["served"] is False and info["node"] is None
    assert re.fullmatch(r"usb:\d+-1", info["usb_path"]), info["usb_path"]
    assert info["port"] == info["usb_path"][4:] and info["identity"] == info["usb_path"]
    assert info["ao"]["paced_limit"] == 4000
    listed = json.loads(list_text)
    assert [(c["backend"], c["port"]) for c in listed] == [("usb", info["port"])]


# ---- paced AO -----------------------------------------------------------------------

def report(output):
    """The figures of the line `dq4410 ao --wave/--file` ends with."""
    line = text(output).strip().splitlines()[-1]
    m = re.search(r"(\d+) samples at .*? achieved ([\d .]+) samples/s, late by ([\d.]+) ms at worst, "
                  r"([\d.]+) ms at p99", line)
    assert m, line
    return int(m.group(1)), float(m.group(2).replace(" ", "")), float(m.group(3)), float(m.group(4))


def test_a_paced_sine_at_1khz_for_10s_reaches_the_card_with_its_values(sim):
    sim.simctl("clear", "0")
    start = time.monotonic()
    r = run("ao", "1", "--wave", "sine:50:2", "--rate", "1k", "--time", "10", "--range", "-5:5")
    took = time.monotonic() - start
    assert r.returncode == 0, r.stderr
    assert took >= 9.99  # paced: the last of 10 000 samples was due at 9.999 s
    timed = timed_dac_codes(sim, 1)
    got = [code for _, code in timed]
    want = [code_5v(0.0 + 2.0 * math.sin(2 * math.pi * ((i % 20) / 20))) for i in range(10000)]
    assert len(got) == 10000
    assert got == want
    # On the card's side too the samples came at the rate, without drift:
    # each one's arrival less its place in time (i / rate) stays within
    # 50 ms over the 10 s (sleeps of a period each would drift by far more),
    # and the last came 9.999 s after the first, give or take that.
    offsets = [t - i / 1000 for i, (t, _) in enumerate(timed)]
    assert max(offsets) - min(offsets) < 0.05
    assert abs(timed[-1][0] - timed[0][0] - 9.999) < 0.05
    written, achieved, worst, p99 = report(r.stdout)
    assert written == 10000
    assert abs(achieved - 1000) < 5
    assert 0 < p99 <= worst


@pytest.mark.parametrize("wave,want", [
    ("square:50:4", [code_5v(4.0 if i < 2 else -4.0) for i in range(4)]),
    ("ramp:50:4:1", [code_5v(1 + 4.0 * (2 * (i / 4) - 1)) for i in range(4)]),
])
def test_square_and_ramp_cycle_through_whole_periods(sim, wave, want):
    sim.simctl("clear", "0")
    r = run("ao", "0", "--wave", wave, "--rate", "200", "--repeat", "3", "--range", "-5:5")
    assert r.returncode == 0, r.stderr
    assert dac_codes(sim, 0) == want * 3


def test_a_file_of_volts_plays_as_often_as_asked(sim, tmp_path):
    f = tmp_path / "wave.csv"
    f.write_text("# a ramp\ntime,volts\n0,-1\n0.01,0\n0.02,1.5\n0.03,3\n")
    sim.simctl("clear", "0")
    r = run("ao", "2", "--file", str(f), "--rate", "500", "--repeat", "2", "--range", "-5:5")
    assert r.returncode == 0, r.stderr
    assert dac_codes(sim, 2) == [code_5v(v) for v in (-1, 0, 1.5, 3)] * 2
    assert report(r.stdout)[0] == 8


def test_two_channels_play_at_once(sim):
    sim.simctl("clear", "0")
    procs = [subprocess.Popen([CLI, "ao", str(ch), "--wave", "sine:10:1", "--rate", "1k", "--time", "1"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **UTF8})
             for ch in (0, 3)]
    outs = [p.communicate(timeout=60) for p in procs]
    for p, (out, err) in zip(procs, outs):
        assert p.returncode == 0, err
        assert abs(report(out)[1] - 1000) < 50
    assert len(dac_codes(sim, 0)) == 1000 and len(dac_codes(sim, 3)) == 1000


def test_a_rate_the_path_cannot_hold_is_refused_with_its_limit(sim):
    sim.simctl("clear", "0")
    r = run("ao", "0", "--wave", "sine:10:1", "--rate", "25k", "--time", "1")
    assert r.returncode == 2
    assert "at most 20 000 samples/s" in text(r.stderr)
    assert dac_codes(sim, 0) == []
    assert json.loads(run("info", "--json").stdout)["ao"]["holders"][0] is None  # never claimed


def test_ctrl_c_ends_an_endless_wave(sim):
    p = subprocess.Popen([CLI, "ao", "0", "--wave", "sine:10:1", "--rate", "1k"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **UTF8})
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    assert text(out).rstrip().endswith("stopped")
    assert 200 <= report(out)[0] <= 2000


@pytest.mark.parametrize("args", [
    ["ao", "1", "--wave", "saw:1:1", "--rate", "1k"],
    ["ao", "1", "--wave", "sine:1:1"],
    ["ao", "1", "--wave", "sine:x:1", "--rate", "1k"],
    ["ao", "1", "--wave", "sine:1", "--rate", "1k"],
    ["ao", "1", "2.5", "--wave", "sine:1:1", "--rate", "1k"],
    ["ao", "1", "--rate", "1k"],
    ["ao", "1", "2.5", "--rate", "1k"],
    ["ao", "1", "--wave", "sine:600:1", "--rate", "1k"],
    ["ao", "1", "--wave", "sine:10:6", "--rate", "1k", "--range", "-5:5"],
    ["ao", "1", "--wave", "sine:10:1", "--rate", "1k", "--repeat", "2", "--time", "1"],
    ["ao", "1", "--wave", "sine:10:1", "--file", "x.csv", "--rate", "1k"],
])
def test_bad_paced_arguments_exit_2(sim, args):
    r = run(*args)
    assert r.returncode == 2, (args, r.stdout, r.stderr)
    assert r.stderr != b""


def test_samples_the_card_refuses_fail_the_command(sim):
    sim.simctl("fault", "0", "1", "fail")
    r = run("ao", "0", "--wave", "sine:10:1", "--rate", "200", "--repeat", "1")
    assert r.returncode == 1
    assert "the card refused 20 samples" in text(r.stderr)
    assert report(r.stdout)[0] == 20  # the figures come all the same
