"""dq4410 read --continuous: a live acquisition down a pipe, against a
private simulated card. It ends cleanly when the reader closes the pipe,
ends with the library's message (status 1) when a reader that stalls makes
it lose samples, and never leaves a silent gap."""

import os
import signal
import subprocess
import time

import numpy as np
import pytest

from dq4410_sim import counter_faults

CLI = os.environ.get("DQ4410_CLI", "dq4410")


def env():
    return {**os.environ, "LC_ALL": "C.UTF-8"}


def counters(sim, channels):
    sim.simctl("set", "0", *[f"ai{c}=counter" for c in channels])


def test_a_full_rate_stream_loses_nothing(sim):
    """16 channels at 15 625 samples/s each, the card's whole rate, read as raw codes by a pipe."""
    counters(sim, range(16))
    p = subprocess.run(f"'{CLI}' read --continuous -c 0-15 -R 15625 -t 3 --codes --format raw | cat",
                       shell=True, capture_output=True, timeout=120, env=env())
    assert p.returncode == 0, p.stderr
    codes = np.frombuffer(p.stdout, dtype="<u4").reshape(-1, 16)
    assert codes.shape[0] == 3 * 15625
    assert counter_faults(codes.T) == []


@pytest.mark.parametrize("fmt", ["csv", "tsv", "raw", "wav"])
def test_head_closing_the_pipe_ends_the_stream_with_status_0(sim, fmt):
    counters(sim, range(4))
    started = time.monotonic()
    p = subprocess.run(["bash", "-c", f"'{CLI}' read --continuous -c 0-3 -R 20000 --format {fmt} | head -c 50000 "
                                      "| wc -c; echo \"status ${PIPESTATUS[0]}\""],
                       capture_output=True, timeout=120, env=env())
    out = p.stdout.decode().split()
    assert out == ["50000", "status", "0"], (p.stdout, p.stderr)
    assert p.stderr == b""  # the reader going away is no error
    assert time.monotonic() - started < 30
    assert sim.state()["running"] is False


def test_a_stalled_reader_ends_the_stream_with_the_librarys_message(sim):
    counters(sim, range(4))
    # A reader that never reads: the pipe fills, then what is held for it, then the library's buffer.
    p = subprocess.Popen([CLI, "read", "--continuous", "-c", "0-3", "-R", "50000", "--buffer", "0.5"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
    try:
        p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    stderr = p.stderr.read().decode()
    assert p.returncode == 1, stderr
    assert stderr.startswith("dq4410: AI buffer overflow: samples were lost (-20045): stream ended after"), stderr
    assert sim.state()["running"] is False


def test_what_a_slow_reader_gets_is_whole_or_ends_with_an_error(sim):
    """A reader slower than the card either gets every scan or the stream says samples were lost."""
    counters(sim, range(2))
    reader = ("import sys, time\n"
              "data = b''\n"
              "while True:\n"
              "    b = sys.stdin.buffer.read(65536)\n"
              "    if not b: break\n"
              "    data += b\n"
              "    time.sleep(0.01)\n"
              "sys.stdout.buffer.write(data)\n")
    p = subprocess.run(f"'{CLI}' read --continuous -c 0-1 -R 20000 -t 2 --codes --format raw --buffer 0.3 "
                       f"| python3 -c \"{reader}\"; exit ${{PIPESTATUS[0]}}", shell=True, executable="/bin/bash",
                       capture_output=True, timeout=120, env=env())
    codes = np.frombuffer(p.stdout[:len(p.stdout) // 8 * 8], dtype="<u4").reshape(-1, 2)
    assert counter_faults(codes.T) == []
    if p.returncode == 0:
        assert codes.shape[0] == 40000
    else:
        assert p.returncode == 1 and b"(-20045)" in p.stderr


def test_ctrl_c_ends_a_stream_cleanly(sim):
    counters(sim, range(2))
    p = subprocess.Popen([CLI, "read", "--continuous", "-c", "0-1", "-R", "2000", "--codes", "-l", "3"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
    time.sleep(2.0)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    assert err.decode().rstrip().endswith("stopped by signal")
    lines = [ln for ln in out.decode().splitlines() if not ln.startswith("#")]
    assert lines[0] == "ai0_code,ai1_code"
    codes = np.array([[int(v) for v in ln.split(",")] for ln in lines[1:]])
    assert len(codes) >= 256 and counter_faults(codes.T) == []


@pytest.mark.parametrize("args,level,words", [
    ([], 2, []), (["-q"], 1, []), (["-l", "3"], 3, ["1000 scans of 1 channel"]),
])
def test_log_levels(sim, args, level, words):
    counters(sim, [0])
    p = subprocess.run([CLI, "read", "--continuous", "-c", "0", "-R", "1000", "-n", "1000", "--format", "raw",
                        *args], capture_output=True, timeout=60, env=env())
    assert p.returncode == 0, p.stderr
    assert len(p.stdout) == 4000
    for w in words:
        assert w in p.stderr.decode()
    if not words:
        assert p.stderr == b""


@pytest.mark.parametrize("args,words", [
    (["-o", "x.csv"], "use dq4410 record for a file"),
    (["--format", "h5"], "--continuous writes csv, tsv, wav or raw"),
    (["--format", "wav", "--codes"], "only csv, tsv and raw hold raw codes"),
    (["-l", "9"], "0 to 5"),
])
def test_stream_refusals(sim, tmp_path, args, words):
    p = subprocess.run([CLI, "read", "--continuous", *args], capture_output=True, timeout=60, env=env(),
                       cwd=tmp_path)
    assert p.returncode == 2 and words in p.stderr.decode(), p.stderr
    assert list(tmp_path.iterdir()) == []
