"""dq4410 record -d 0,1: two simulated cards as one acquisition, started on a
trigger line they share or by software with the start skew measured."""

import json
import signal
import subprocess
import time

import numpy as np
import pytest

from dq4410_sim import Simulator, counter_faults
from test_cli import CLI, read_recording, run, text


@pytest.fixture
def sim2():
    s = Simulator(cards=2)
    for card in ("0", "1"):
        s.simctl("set", card, "ai0=counter", "ai1=counter")
    yield s
    s.stop()


def wait_for(predicate, seconds=20):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def recordings(tmp_path, scans):
    out = {}
    for card in (0, 1):
        head, codes = read_recording(tmp_path / f"run-card{card}.dat")
        assert head[2:6] == (0, 1, 1, 10000)
        assert codes.shape == (scans, 2)
        assert counter_faults(codes.T) == []
        meta = json.loads((tmp_path / f"run-card{card}.dat.json").read_text())
        assert meta["card"] == card and meta["group"] == [0, 1] and meta["scans"] == scans
        out[card] = (codes, meta)
    return out


def test_a_shared_trigger_line_starts_both_cards_on_the_same_scan(sim2, tmp_path):
    for card in ("0", "1"):
        sim2.simctl("set", card, "trigger=shared")
    assert sim2.state(1)["trigger_source"] == "shared"
    p = subprocess.Popen([CLI, "record", "-d", "0,1", "-c", "0-1", "-R", "10000", "-t", "0.5", "--trigger",
                          "rising", "-o", str(tmp_path / "run.dat"), "--progress", "off"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: all(sim2.state(c)["trigger_waiting"] for c in (0, 1)))
        time.sleep(0.2)
        assert sim2.state(0)["clock_started_us"] is None
        sim2.simctl("set", "0", "shared_trigger=1")  # one edge, seen by both cards
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    assert "started on the external trigger" in text(out)
    got = recordings(tmp_path, 5000)
    for card in (0, 1):
        assert got[card][1]["alignment"] == "external trigger" and got[card][1]["start_skew"] == 0
    # Scan 0 of both recordings is the same instant of the cards' clocks.
    starts = [sim2.state(c)["clock_started_us"] for c in (0, 1)]
    assert starts[0] is not None and starts[0] == starts[1]
    assert (got[0][0] == got[1][0]).all()


def test_a_software_start_measures_the_skew_it_writes_down(sim2, tmp_path):
    r = run("record", "-d", "0,1", "-c", "0-1", "-R", "10000", "-t", "0.3", "-o", str(tmp_path / "run.dat"),
            "--progress", "off")
    assert r.returncode == 0, r.stderr
    assert "started by software: start skew" in text(r.stdout)
    got = recordings(tmp_path, 3000)
    meta = got[1][1]
    assert meta["alignment"] == "software start"
    assert meta["start_wall_time"] == got[0][1]["start_wall_time"]
    assert meta["start_skews"]["0"] == 0 and meta["start_skews"]["1"] == meta["start_skew"] > 0
    # The cards' own clocks started this far apart. Each card starts a moment
    # after its start call (the library's worker sends the start), so the
    # measured skew is the actual one give or take that moment: a few
    # milliseconds at most on a busy machine.
    starts = [sim2.state(c)["clock_started_us"] for c in (0, 1)]
    actual = (starts[1] - starts[0]) * 1e-6
    assert abs(actual - meta["start_skew"]) < 5e-3 + meta["start_skew_uncertainty"], (actual, meta)
    assert meta["start_skew_max"] == meta["start_skew"] < 0.05


def test_a_failing_card_stops_the_group_with_its_message(sim2, tmp_path):
    p = subprocess.Popen([CLI, "record", "-d", "0,1", "-c", "0-1", "-R", "10000", "-o", str(tmp_path / "run.dat"),
                          "--progress", "off", "--stall-timeout", "1"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={"LC_ALL": "C.UTF-8",
                                                                              **__import__("os").environ})
    try:
        wait_for(lambda: all(sim2.state(c)["samples_sent"] > 20000 for c in (0, 1)))
        sim2.simctl("unplug", "1")
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 1
    assert "card 1 of the group" in text(err), text(err)
    wait_for(lambda: sim2.state(0)["running"] is False, 10)
    for card in (0, 1):
        _, codes = read_recording(tmp_path / f"run-card{card}.dat")
        assert codes.shape[0] > 0 and counter_faults(codes.T) == []


@pytest.mark.parametrize("args, message", [
    (["-d", "0,0"], "card 0 is given twice"),
    (["-d", "0,x"], "a card index"),
    (["-d", "0,1", "--when", "ai0:rising:1V", "--post", "10"], "--when records from one card"),
])
def test_group_arguments_are_checked_first(sim2, tmp_path, args, message):
    r = run("record", *args, "-c", "0", "-R", "1000", "-o", str(tmp_path / "run.dat"))
    assert r.returncode == 2 and message in text(r.stderr), text(r.stderr)
    assert list(tmp_path.iterdir()) == []


def test_a_missing_card_is_named(sim2, tmp_path):
    r = run("record", "-d", "0,5", "-c", "0", "-R", "1000", "-t", "0.1", "-o", str(tmp_path / "run.dat"))
    assert r.returncode == 1 and "card 5 of the group" in text(r.stderr), text(r.stderr)
    assert sim2.state(0)["running"] is False


def test_ctrl_c_ends_the_group_with_each_cards_recording_whole(sim2, tmp_path):
    p = subprocess.Popen([CLI, "record", "-d", "0,1", "-c", "0-1", "-R", "10000", "-o", str(tmp_path / "run.dat"),
                          "--progress", "off"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={"LC_ALL": "C.UTF-8",
                                                                              **__import__("os").environ})
    try:
        wait_for(lambda: all(sim2.state(c)["samples_sent"] > 20000 for c in (0, 1)))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    for card in (0, 1):
        _, codes = read_recording(tmp_path / f"run-card{card}.dat")
        assert codes.shape[0] > 0 and counter_faults(codes.T) == []
        meta = json.loads((tmp_path / f"run-card{card}.dat.json").read_text())
        assert meta["scans"] == codes.shape[0]
        assert f"run-card{card}.dat: {codes.shape[0]} scans of 2 channels" in text(out)
        assert sim2.state(card)["running"] is False
    assert text(out).count(", stopped by signal") == 2


def test_a_group_shows_its_progress_when_asked(sim2, tmp_path):
    r = run("record", "-d", "0,1", "-c", "0-1", "-R", "10000", "-t", "1", "-o", str(tmp_path / "run.dat"),
            "--progress", "on")
    assert r.returncode == 0, r.stderr
    lines = text(r.stderr).split("\r")
    assert any("scans on each of 2 cards" in line for line in lines), r.stderr
    assert text(r.stderr).endswith("\n")
    recordings(tmp_path, 10000)
