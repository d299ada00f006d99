"""dq4410 read|record --when (software triggers) and -c lists, against a
private simulated card whose channel 0 counts the scans."""

import json
import math
import os
import signal
import subprocess
import time

import numpy as np
import pytest

from dq4410_sim import counter_faults
from test_cli import CLI, read_recording, rows, run, text


def sine_crossing(first, hz, amplitude, level, rate, slot, channels):
    """The first scan s >= first where a simulated sine (sampled at slot
    `slot` of `channels`) has risen through `level` since the scan before."""
    def volts(s):
        return amplitude * math.sin(2 * math.pi * hz * (s * channels + slot) / (rate * channels))
    s = max(first, 1)
    while not (volts(s - 1) < level <= volts(s)):
        s += 1
    return s


def table(output, channels):
    body = rows(output)
    assert body[0].split(",") == [f"ai{c}_code" for c in channels]
    return np.array([[int(v) for v in line.split(",")] for line in body[1:]], dtype=np.int64)


def comments(output):
    return [line for line in text(output).splitlines() if line.startswith("#")]


def test_read_when_fires_at_the_sine_crossing_with_exact_pre_and_post_scans(sim):
    sim.simctl("set", "0", "ai0=counter", "ai1=sine:10:5")
    r = run("read", "-c", "0-1", "-R", "1000", "--codes", "--when", "ai1:rising:2.5V", "--pre", "50",
            "--post", "120ms")
    assert r.returncode == 0, r.stderr
    codes = table(r.stdout, [0, 1])
    assert codes.shape == (50 + 120, 2)
    assert counter_faults(codes[:, :1].T) == []
    note = [c for c in comments(r.stdout) if c.startswith("# trigger 1:")]
    assert len(note) == 1, comments(r.stdout)
    scan = int(note[0].split("at scan ")[1].split()[0])
    assert abs(scan - sine_crossing(50, 10, 5, 2.5, 1000, 1, 2)) <= 1
    # Row `pre` is the trigger scan itself: the counter says which scan each row is.
    assert codes[50, 0] == scan % 8192 and codes[0, 0] == (scan - 50) % 8192
    assert "50 scans before, 120 from it on" in note[0]


def test_record_when_repeated_writes_one_recording_per_trigger_losing_no_scan(sim, tmp_path):
    # 50 Hz at 10 kHz: a crossing every 200 scans; each capture of 40 + 60
    # scans ends before the next crossing, so the triggers follow the sine
    # period exactly, and the counter shows every scan between pre and post.
    sim.simctl("set", "0", "ai0=counter", "ai1=sine:50:4:1")
    out = tmp_path / "cap.dat"
    r = run("record", "-c", "0-1", "-R", "10000", "-o", str(out), "--when", "ai1:rising:2V:hyst=0.2",
            "--pre", "4ms", "--post", "6ms", "--repeat", "4", "--progress", "off")
    assert r.returncode == 0, r.stderr
    scans = []
    for k in range(1, 5):
        path = tmp_path / f"cap-{k:03d}.dat"
        head, codes = read_recording(path)
        assert head[2:6] == (0, 1, 1, 10000)
        assert codes.shape == (100, 2)
        assert counter_faults(codes[:, :1].T) == []
        meta = json.loads((tmp_path / f"cap-{k:03d}.dat.json").read_text())
        assert meta["capture"] == k and meta["pre_scans"] == 40 and meta["post_scans"] == 60
        assert meta["trigger"] == {"channel": "ai1", "slope": "rising", "level": 2, "hysteresis": 0.2}
        assert codes[40, 0] == meta["trigger_scan"] % 8192
        assert meta["first_scan"] == meta["trigger_scan"] - 40
        assert meta["trigger_time"] == pytest.approx(meta["trigger_scan"] / 10000)
        assert f"cap-{k:03d}.dat: trigger {k}:" in text(r.stdout)
        scans.append(meta["trigger_scan"])
    assert abs(scans[0] - sine_crossing(40, 50, 4, 1.0, 10000, 1, 2)) <= 1
    assert np.diff(scans).tolist() == [200, 200, 200]
    assert not (tmp_path / "cap.dat").exists()


def test_when_waits_for_the_external_trigger_first(sim):
    sim.simctl("set", "0", "ai0=counter", "ai1=sine:10:5", "trigger=0")
    p = subprocess.Popen([CLI, "read", "-c", "0-1", "-R", "1000", "--codes", "--trigger", "rising",
                          "--when", "ai1:falling:-2.5V", "--pre", "10", "--post", "10"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while not sim.state().get("trigger_waiting") and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sim.state()["trigger_waiting"] is True
        time.sleep(0.3)
        assert p.poll() is None, "nothing may come before the external edge"
        sim.simctl("set", "0", "trigger=1")
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, err
    codes = table(out, [0, 1])
    assert codes.shape == (20, 2) and counter_faults(codes[:, :1].T) == []


@pytest.mark.parametrize("args, message", [
    (["--when", "ai1:rising:2.5V"], "--when needs --post"),
    (["--when", "ai5:rising:2.5V", "--post", "10"], "channel 5 is not among the acquired channels"),
    (["--when", "ai1:rising:12V", "--post", "10"], "outside the range -10..+10 V"),
    (["--when", "ai1:upwards:1V", "--post", "10"], "give aiC:rising|falling:LEVEL"),
    (["--when", "ai1:entering:2V:1V", "--post", "10"], "low edge must lie below its high edge"),
    (["--when", "ai1:rising:1V", "--post", "1minute"], "--post '1minute': give a time"),
    (["--when", "ai1:rising:1V", "--post", "0"], "--post: at least one scan"),
])
def test_when_refuses_bad_triggers_before_the_card_is_touched(sim, args, message):
    r = run("read", "-c", "0-1", "-R", "1000", *args)
    assert r.returncode == 2 and message in text(r.stderr), text(r.stderr)
    assert sim.state()["ai_record"] == "", "nothing reached the card"


def test_read_channel_list_delivers_exactly_the_chosen_channels(sim):
    sim.simctl("set", "0", *[f"ai{c}=counter" for c in range(8)])
    r = run("read", "-c", "7,0,3", "-R", "1000", "-n", "300", "--codes")
    assert r.returncode == 0, r.stderr
    codes = table(r.stdout, [7, 0, 3])
    assert codes.shape == (300, 3)
    # channel c counts from c x 512: the columns are channels 7, 0 and 3 of one scan each.
    assert ((codes[:, 0] - codes[:, 1]) % 8192 == 7 * 512).all()
    assert ((codes[:, 2] - codes[:, 1]) % 8192 == 3 * 512).all()
    assert counter_faults(codes[:, 1:2].T) == []
    assert "# channels: 7,0,3 (3)" in comments(r.stdout)
    # The card scanned the covering span 0..7.
    assert sim.state()["ai_record"][2:6] == "0007"


def test_channel_list_rate_check_counts_the_covering_span(sim):
    r = run("read", "-c", "0,15", "-R", "15626", "-n", "10")
    assert r.returncode == 2 and "for 16 channels" in text(r.stderr), text(r.stderr)
    assert run("read", "-c", "0,15", "-R", "15625", "-n", "10").returncode == 0


@pytest.mark.parametrize("args, message", [
    (["read", "-c", "0,2", "--format", "dat", "-o", "x.dat"], "consecutive channels"),
    (["record", "-c", "0,2", "-R", "1000", "-o", "x.dat"], "a recording keeps consecutive channels"),
    (["record", "-d", "0,1", "-c", "0,2", "-R", "1000", "-o", "x.dat"], "a .dat recording keeps consecutive channels"),
    (["read", "-c", "0,2,2"], "channel 2 is given twice"),
    (["read", "-c", "0,,2"], "a list (0,3,7"),
])
def test_channel_lists_refused_where_they_cannot_be_kept(sim, tmp_path, args, message):
    r = subprocess.run([CLI, *args], capture_output=True, cwd=tmp_path, timeout=60)
    assert r.returncode == 2 and message in text(r.stderr), text(r.stderr)
    assert not os.path.exists(tmp_path / "x.dat")


def test_when_with_a_channel_list_triggers_on_a_chosen_channel(sim):
    sim.simctl("set", "0", "ai0=counter", "ai2=sine:10:5", "ai1=dc:7")
    r = run("read", "-c", "2,0", "-R", "1000", "--codes", "--when", "ai2:rising:0V", "--pre", "5",
            "--post", "5", "--time-column")
    assert r.returncode == 0, r.stderr
    body = rows(r.stdout)
    assert body[0] == "time_s,ai2_code,ai0_code"
    values = [line.split(",") for line in body[1:]]
    assert len(values) == 10
    assert [float(v[0]) for v in values[4:6]] == [-0.001, 0.0]
    assert counter_faults(np.array([[int(v[2]) for v in values]])) == []


def test_record_when_writes_tables_by_the_format_or_the_extension(sim, tmp_path):
    sim.simctl("set", "0", "ai0=counter", "ai1=sine:10:5")
    out = tmp_path / "cap.tsv"
    r = run("record", "-c", "0-1", "-R", "1000", "-o", str(out), "--when", "ai1:rising:2.5V", "--post", "20",
            "--progress", "off")
    assert r.returncode == 0, r.stderr
    body = [line for line in out.read_text().splitlines() if not line.startswith("#")]
    assert len(body[0].split("\t")) == 2 and len(body) == 21
    r = run("record", "-c", "0-1", "-R", "1000", "-o", str(tmp_path / "cap.wav"), "--when", "ai1:rising:2.5V",
            "--post", "20", "--format", "wav")
    assert r.returncode == 2 and "dat, csv or tsv" in text(r.stderr)


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_before_any_trigger_stops_the_card_and_says_so(sim, stop):
    sim.simctl("set", "0", "ai0=counter", "ai1=dc:0")  # never reaches the level
    p = subprocess.Popen([CLI, "read", "-c", "0-1", "-R", "1000", "--when", "ai1:rising:5V", "--post", "10"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, "LC_ALL": "C.UTF-8"})
    try:
        deadline = time.monotonic() + 20
        while sim.state()["samples_sent"] < 2000 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert p.poll() is None, "no capture, so the run goes on"
        p.send_signal(stop)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 1, err
    assert text(err).strip() == "stopped by signal before a trigger came" and out == b""
    assert sim.state()["running"] is False
