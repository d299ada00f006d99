"""dq4410, the command-line tool, against a private simulated card."""

import os
import datetime
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

from dq4410_sim import counter_faults

CLI = os.environ.get("DQ4410_CLI", "dq4410")
UTF8 = {"LC_ALL": "C.UTF-8"}


def run(*args, env=None, timeout=120):
    return subprocess.run([CLI, *args], capture_output=True, timeout=timeout,
                          env={**os.environ, **UTF8, **(env or {})})


def text(b):
    return b.decode("utf-8")


def read_recording(path):
    data = open(path, "rb").read()
    head = struct.unpack("<6I", data[:24])
    n = head[3] - head[2] + 1
    codes = np.frombuffer(data[24:], dtype="<u4")
    assert codes.size % n == 0, "the file must hold whole scans"
    return head, codes.reshape(-1, n)


def rows(output):
    """The lines of a CSV/TSV output without its "# " comment lines."""
    return [line for line in text(output).splitlines() if not line.startswith("#")]


def set_counter(sim, channels):
    sim.simctl("set", "0", *[f"ai{c}=counter" for c in channels])


# ---- list ---------------------------------------------------------------------

def test_list_shows_the_card_and_its_claims(sim):
    r = run("list", env={"DQ4410_BACKEND": "sim"})
    assert r.returncode == 0, r.stderr
    rows = text(r.stdout).splitlines()
    assert rows[0].split() == ["index", "backend", "phy-id", "port", "analog-in", "analog-out"]
    # The physical identifier as Morvik's title shows it ("Phy:0"); a simulated card is on no port.
    assert rows[1].split() == ["0", "sim", "0", "-", "free", "free"]
    assert len(rows) == 2
    # Told apart by the library's enumeration: no USB card here, so a simulated one
    # (or "-" from a library that only knows simulated cards).
    assert text(run("list").stdout).splitlines()[1].split()[1] in ("sim", "-")

    # Another process records (it holds the analog input), a third holds AO channel 2.
    recorder = subprocess.Popen([CLI, "record", "-c", "0", "-R", "1000", "-o", os.devnull, "--progress", "off"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    package = os.path.join(os.path.dirname(__file__), "..", "..", "python")
    ao_holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, dq4410; c = dq4410.open(0); c.ao[2].configure(); "
                               "print('held', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": package})
    try:
        assert ao_holder.stdout.readline().strip() == "held"
        deadline = time.monotonic() + 20
        while sim.state()["running"] is not True and time.monotonic() < deadline:
            time.sleep(0.05)
        r = run("list")
        assert text(r.stdout).splitlines()[1].split()[4:] == ["claimed", "claimed", "2"]
    finally:
        recorder.send_signal(signal.SIGINT)
        recorder.wait(30)
        ao_holder.stdin.close()
        ao_holder.wait(30)
    assert text(run("list").stdout).splitlines()[1].split()[4:] == ["free", "free"]


def test_list_tells_usb_cards_from_simulated_ones(sim):
    usbsim = os.environ.get("DQ4410_USBSIM")
    if not usbsim:
        pytest.skip("built without the emulated USB bus")
    # One card of a simulator on an emulated USB bus, beside another simulator's
    # card in the device directory (socket paths must stay short: /tmp). The
    # emulated card counts once, as USB (tests/cli/test_list_cards.py).
    bus = tempfile.mkdtemp(prefix="dq4410-cli-", dir="/tmp")
    try:
        r = subprocess.run([usbsim, "--dir", bus, "--cards", "1", "--", "/usr/bin/env",
                            "DQ4410_BACKEND=all", f"DQ4410_DEVICE_DIR={sim.dir}", CLI, "list"],
                           capture_output=True, timeout=120, env={**os.environ, **UTF8})
    finally:
        shutil.rmtree(bus, ignore_errors=True)
    assert r.returncode == 0, r.stderr
    rows = [row.split()[:2] for row in text(r.stdout).splitlines()[1:]]
    assert rows == [["0", "usb"], ["1", "sim"]], rows


def test_list_without_cards(sim):
    sim.stop()
    r = run("list")
    assert r.returncode == 0
    assert "no DQ4410 card" in text(r.stdout)


# ---- read ---------------------------------------------------------------------

@pytest.mark.parametrize("rate", [None, "10k"])
def test_read_codes_csv(sim, rate):
    set_counter(sim, range(4))
    args = ["read", "-c", "0-3", "-n", "1000", "--codes"] + (["-R", rate] if rate else [])
    r = run(*args)
    assert r.returncode == 0, r.stderr
    lines = rows(r.stdout)
    assert lines[0] == "ai0_code,ai1_code,ai2_code,ai3_code"
    codes = np.array([[int(v) for v in line.split(",")] for line in lines[1:]])
    assert codes.shape == (1000, 4)
    assert counter_faults(codes.T) == []


def test_read_volts_tsv_to_a_file(sim, tmp_path):
    sim.simctl("set", "0", "ai5=dc:1.25", "ai6=dc:-3.5")
    out = tmp_path / "v.tsv"
    r = run("read", "-c", "5-6", "-r", "5", "-n", "20", "--format", "tsv", "-o", str(out))
    assert r.returncode == 0 and r.stdout == b""
    lines = rows(out.read_bytes())
    assert lines[0] == "ai5_V\tai6_V" and len(lines) == 21
    values = np.array([[float(v) for v in line.split("\t")] for line in lines[1:]])
    assert np.all(np.abs(values[:, 0] - 1.25) < 0.002) and np.all(np.abs(values[:, 1] + 3.5) < 0.002)
    # Six decimals of what the library's conversion gives for the code.
    code = round((1.25 + 5) / 10 * 8191)
    assert lines[1].split("\t")[0] == f"{code * 10.0 / 8191.0 - 5.0:.6f}"


def test_read_dat_output_is_a_recording(sim, tmp_path):
    set_counter(sim, range(2))
    out = tmp_path / "r.dat"
    r = run("read", "-c", "0-1", "-R", "5000", "-n", "700", "--format", "dat", "-o", str(out))
    assert r.returncode == 0, r.stderr
    head, codes = read_recording(out)
    assert head == (24, 0xE0014410, 0, 1, 1, 5000)
    assert codes.shape == (700, 2) and counter_faults(codes.T) == []


def test_read_at_a_slow_rate_waits_as_long_as_the_card_needs(sim):
    """16 channels at 20 Hz: 512 settling samples (1.6 s) and a block of 256
    scans (12.8 s) come before the first scan, longer than a fixed 10 s."""
    set_counter(sim, range(16))
    started = time.monotonic()
    r = run("read", "-c", "0-15", "-R", "20", "-n", "1", "--codes")
    assert r.returncode == 0, r.stderr
    assert time.monotonic() - started > 14.0
    rows = [line for line in text(r.stdout).splitlines() if not line.startswith("#")]
    assert len(rows) == 2


# ---- record -------------------------------------------------------------------

def test_record_for_a_time(sim, tmp_path):
    set_counter(sim, range(16))
    out = tmp_path / "run.dat"
    r = run("record", "-c", "0-15", "-r", "2.5", "-R", "15625", "-t", "2", "-o", str(out))
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""  # no progress line without a terminal
    head, codes = read_recording(out)
    assert head == (24, 0xE0014410, 0, 15, 2, 15625)
    assert codes.shape == (31250, 16)
    assert counter_faults(codes.T) == []
    assert "31250 scans of 16 channels" in text(r.stdout)


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_record_ends_cleanly_on_ctrl_c(sim, tmp_path, stop):
    set_counter(sim, range(3))
    out = tmp_path / "int.dat"
    p = subprocess.Popen([CLI, "record", "-c", "0-2", "-R", "10000", "-o", str(out)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(1.5)
    p.send_signal(stop)
    stdout, stderr = p.communicate(timeout=30)
    assert p.returncode == 0, stderr
    head, codes = read_recording(out)
    assert head[2:] == (0, 2, 1, 10000)
    assert codes.shape[0] >= 5000
    assert counter_faults(codes.T) == []
    assert b"stopped by signal" in stdout
    assert sim.state()["running"] is False


@pytest.mark.parametrize("fault", [("unplug", "0"), ("fault", "0", "2", "fail")])
def test_record_ends_with_the_library_message_when_the_card_dies(sim, tmp_path, fault):
    set_counter(sim, range(2))
    out = tmp_path / "dead.dat"
    p = subprocess.Popen([CLI, "record", "-c", "0-1", "-R", "10000", "-o", str(out), "--stall-timeout", "2"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **UTF8})
    time.sleep(1.0)
    sim.simctl(*fault)
    stdout, stderr = p.communicate(timeout=60)
    assert p.returncode == 1
    message = text(stderr).strip().splitlines()[-1]
    # The status text and code: a device error, or the time-out of a card that fell silent.
    assert message.startswith(("dq4410: the card failed (a transfer failed or the card is gone) (-20015)", "dq4410: timed out (-20019)")), message
    head, codes = read_recording(out)
    assert codes.shape[0] > 0 and counter_faults(codes.T) == []


def test_record_ends_with_the_library_message_on_overflow(sim, tmp_path):
    """A writer stuck on its output (a pipe nobody reads) lets the library's buffer
    overflow: the run ends with the library's overflow status, not silently."""
    set_counter(sim, range(16))
    fifo = tmp_path / "slow"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        p = subprocess.Popen([CLI, "record", "-c", "0-15", "-R", "15625", "--buffer", "0.01", "-o", str(fifo)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **UTF8})
        time.sleep(4)  # the library's buffer holds about 1.2 s of this
        os.set_blocking(reader, True)
        data = bytearray()
        while chunk := os.read(reader, 1 << 20):
            data += chunk
        stdout, stderr = p.communicate(timeout=60)
    finally:
        os.close(reader)
    received = len(data)
    assert p.returncode == 1
    last = text(stderr).strip().splitlines()[-1]
    assert last.startswith("dq4410: AI buffer overflow: samples were lost (-20045)"), stderr
    assert received > 24 and (received - 24) % (16 * 4) == 0
    # The recording ends where the samples were lost: no scan after the gap,
    # and the message names the scans kept.
    codes = np.frombuffer(bytes(data[24:]), dtype="<u4").reshape(-1, 16)
    assert counter_faults(codes.T) == []
    assert f"after {codes.shape[0]} scans" in last, last


def test_record_shows_progress_on_a_terminal(sim, tmp_path):
    out = tmp_path / "tty.dat"
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen([CLI, "record", "-c", "0", "-R", "1000", "-t", "1.6", "-o", str(out)],
                             stdout=subprocess.PIPE, stderr=slave, env={**os.environ, **UTF8})
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        p.wait(30)
    finally:
        os.close(master)
    assert p.returncode == 0
    line = text(seen)
    assert "\r" in line and "scans/s" in line and "buffer" in line and "overflows 0" in line
    last = line.rstrip().split("\r")[-1]  # the final state stays on screen
    assert "1600 scans" in last and last.endswith("overflows 0\x1b[K"), last


def test_record_refuses_a_file_it_cannot_create(sim, tmp_path):
    r = run("record", "-c", "0", "-R", "1000", "-t", "1", "-o", str(tmp_path / "no" / "such" / "x.dat"))
    assert r.returncode == 1
    assert text(r.stderr).startswith("dq4410: cannot create the file (-20061)")


def test_record_on_a_full_disk_keeps_every_whole_scan(sim, tmp_path):
    """A write that stops part-way through a scan (here a file-size limit, as a
    full disk would) ends the run with the system's reason; the recording keeps
    its name and ends at the last whole scan that reached the disk."""
    import resource
    set_counter(sim, range(3))
    out = tmp_path / "full.dat"
    limit = 24 + 12 * 1000 + 5  # 1000 scans of 3 channels and 5 bytes of the next

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG instead of the signal
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    p = subprocess.run([CLI, "record", "-c", "0-2", "-R", "10000", "-t", "5", "-o", str(out)],
                       capture_output=True, timeout=120, env={**os.environ, **UTF8}, preexec_fn=small_files)
    assert p.returncode == 1
    assert text(p.stderr).startswith("dq4410: cannot create the file (-20061)"), p.stderr
    assert out.stat().st_size == 24 + 12 * 1000
    head, codes = read_recording(out)
    assert head[2:] == (0, 2, 1, 10000)
    assert counter_faults(codes.T) == []
    assert leftovers(tmp_path) == []
    assert sim.state()["running"] is False


# ---- files the user already has ----------------------------------------------

OLD = b"an earlier recording, worth keeping"


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".part"))


@pytest.mark.parametrize("args", [
    ["record", "-c", "0", "-R", "1000", "-t", "1"],
    ["read", "-c", "0", "-n", "10"],
    ["read", "-c", "0", "-n", "10", "--format", "dat"]])
def test_an_existing_file_is_refused_without_force(sim, tmp_path, args):
    out = tmp_path / "keep.dat"
    out.write_bytes(OLD)
    r = run(*args, "-o", str(out))
    assert r.returncode == 2, r.stderr
    assert "--force" in text(r.stderr)
    assert out.read_bytes() == OLD and leftovers(tmp_path) == []
    r = run(*args, "-o", str(out), "--force")
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() != OLD and leftovers(tmp_path) == []


@pytest.mark.parametrize("args", [
    ["record", "-d", "4", "-R", "1000", "-t", "1"],          # no such card
    ["record", "-c", "0-15", "-R", "20000", "-t", "1"],      # more than the card takes
    ["read", "-d", "4", "-n", "10"],
    ["read", "-c", "0-15", "-R", "16k", "-n", "10"]])
def test_a_run_that_cannot_start_leaves_the_file_alone(sim, tmp_path, args):
    out = tmp_path / "keep.dat"
    out.write_bytes(OLD)
    r = run(*args, "-o", str(out), "--force")
    assert r.returncode != 0
    assert out.read_bytes() == OLD and leftovers(tmp_path) == []
    fresh = tmp_path / "new.dat"
    r = run(*args, "-o", str(fresh))
    assert r.returncode != 0 and not fresh.exists() and leftovers(tmp_path) == []


def test_a_second_recording_on_a_busy_card_destroys_nothing(sim, tmp_path):
    """The card is held by a first recording: a second one aimed at the same
    file (even with --force) fails before it touches it, and the first one's
    recording is complete."""
    set_counter(sim, range(2))
    out = tmp_path / "first.dat"
    first = subprocess.Popen([CLI, "record", "-c", "0-1", "-R", "5000", "-o", str(out), "--progress", "off"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while sim.state()["running"] is not True and time.monotonic() < deadline:
            time.sleep(0.05)
        r = run("record", "-c", "0-1", "-R", "5000", "-t", "1", "-o", str(out), "--force")
        assert r.returncode == 1 and "(-20035)" in text(r.stderr), r.stderr
        time.sleep(1)
    finally:
        first.send_signal(signal.SIGINT)
        stdout, stderr = first.communicate(timeout=30)
    assert first.returncode == 0, stderr
    head, codes = read_recording(out)
    assert head[2:] == (0, 1, 1, 5000) and codes.shape[0] >= 256
    assert counter_faults(codes.T) == []
    assert leftovers(tmp_path) == []


def test_a_recording_is_written_beside_and_named_at_the_end(sim, tmp_path):
    out = tmp_path / "run.dat"
    out.write_bytes(OLD)
    p = subprocess.Popen([CLI, "record", "-c", "0", "-R", "2000", "-o", str(out), "--force"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(1.5)
        # While it runs the old file is still whole and the new data grows beside it.
        assert out.read_bytes() == OLD
        assert len(leftovers(tmp_path)) == 1
    finally:
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=30)
    assert p.returncode == 0
    head, codes = read_recording(out)
    assert head[2:] == (0, 0, 1, 2000) and codes.shape[0] > 0
    assert leftovers(tmp_path) == []


def test_a_recording_to_dev_stdout_goes_where_stdout_goes(sim, tmp_path):
    set_counter(sim, range(2))
    out = tmp_path / "redirected.dat"
    with open(out, "wb") as f:
        r = subprocess.run([CLI, "record", "-c", "0-1", "-R", "2000", "-t", "0.5", "-o", "/dev/stdout",
                            "--progress", "off"], stdout=f, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0, r.stderr
    head, codes = read_recording(out)  # the whole file: the summary went to stderr
    assert head[2:] == (0, 1, 1, 2000) and codes.shape == (1000, 2) and counter_faults(codes.T) == []
    assert b"/dev/stdout: 1000 scans of 2 channels" in r.stderr


def test_a_file_under_dev_is_still_a_file(sim):
    """/dev/shm holds ordinary files: only /dev/stdout and /dev/fd/N are
    written as they are."""
    if not os.access("/dev/shm", os.W_OK):
        pytest.skip("no writable /dev/shm")
    fd, name = tempfile.mkstemp(dir="/dev/shm", suffix=".dat")
    try:
        os.write(fd, OLD)
        os.close(fd)
        r = run("read", "-c", "0", "-n", "10", "-o", name)
        assert r.returncode == 2 and "--force" in text(r.stderr)
        assert open(name, "rb").read() == OLD
    finally:
        os.unlink(name)


def test_export_never_writes_over_its_own_input(recording, tmp_path):
    path, _ = recording
    before = path.read_bytes()
    link = tmp_path / "link.csv"
    link.symlink_to(path)
    for target in (path, link):
        for force in ([], ["--force"]):
            r = run("dat", "export", str(path), "-o", str(target), *force)
            assert r.returncode == 2 and "being read" in text(r.stderr), r.stderr
            assert path.read_bytes() == before


def test_export_to_a_file(recording, tmp_path):
    path, codes = recording
    out = tmp_path / "out.csv"
    r = run("dat", "export", str(path), "--codes", "-o", str(out))
    assert r.returncode == 0, r.stderr
    rows = [line for line in out.read_text().splitlines() if not line.startswith("#")]
    assert rows[0] == "ai2_code,ai3_code,ai4_code,ai5_code" and len(rows) == 5001
    assert run("dat", "export", str(path), "--codes", "-o", str(out)).returncode == 2


# ---- dat ----------------------------------------------------------------------

@pytest.fixture
def recording(tmp_path):
    """Four channels 2..5, range 0, rate 1000: scan s, channel i holds s*10 + i (+ 4 bytes of a cut scan)."""
    path = tmp_path / "known.dat"
    codes = np.array([[s * 10 + i for i in range(4)] for s in range(5000)], dtype="<u4")
    path.write_bytes(struct.pack("<6I", 24, 0xE0014410, 2, 5, 0, 1000) + codes.tobytes() + b"\0\0\0\0")
    return path, codes


def test_dat_info(recording):
    path, _ = recording
    r = run("dat", "info", str(path))
    assert r.returncode == 0
    info = dict(line.split(":", 1) for line in text(r.stdout).splitlines())
    assert info["channels"].strip() == "2-5 (4)"
    assert info["range"].strip() == "0 (-5..+5 V)"
    assert info["scans"].strip() == "5000"
    assert info["duration"].strip() == "5.000 s"
    assert info["trailing"].strip().startswith("4 bytes")


@pytest.mark.parametrize("args,first,count", [([], 0, 5000), (["--from", "4990"], 4990, 10),
                                              (["--from", "100", "--count", "3"], 100, 3),
                                              (["--from", "4999", "--count", "10"], 4999, 1)])
def test_dat_export_codes(recording, args, first, count):
    path, codes = recording
    r = run("dat", "export", str(path), "--codes", *args)
    assert r.returncode == 0
    lines = rows(r.stdout)
    assert lines[0] == "ai2_code,ai3_code,ai4_code,ai5_code"
    got = np.array([[int(v) for v in line.split(",")] for line in lines[1:]]).reshape(-1, 4)
    np.testing.assert_array_equal(got, codes[first:first + count])


def test_dat_export_volts(recording):
    path, codes = recording
    r = run("dat", "export", str(path), "--format", "tsv", "--count", "2")
    lines = rows(r.stdout)
    assert lines[2].split("\t") == [f"{c * 10.0 / 8191.0 - 5.0:.6f}" for c in codes[1]]


def test_dat_export_memory_stays_flat(tmp_path):
    """A large file converts with the memory of a small one."""
    def peak_kib(path):
        p = subprocess.Popen([CLI, "dat", "export", str(path), "--codes", "-o", os.devnull])
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        assert p.returncode == 0
        return usage.ru_maxrss  # KiB
    small, big = tmp_path / "small.dat", tmp_path / "big.dat"
    head = struct.pack("<6I", 24, 0xE0014410, 0, 15, 1, 1000)
    small.write_bytes(head + bytes(16 * 4 * 1000))
    with open(big, "wb") as f:
        f.write(head)
        chunk = bytes(16 * 4 * 65536)
        for _ in range(32):  # 128 MiB
            f.write(chunk)
    assert peak_kib(big) < peak_kib(small) + 4096


@pytest.mark.parametrize("content,code,words", [(b"not a recording at all.", -20063, "not a file of this type"),
                                                (None, -20062, "cannot open the file")])
def test_dat_errors_carry_the_library_file_codes(tmp_path, content, code, words):
    path = tmp_path / "x.dat"
    if content is not None:
        path.write_bytes(content)
    r = run("dat", "info", str(path))
    assert r.returncode == 1
    assert text(r.stderr).startswith(f"dq4410: {words} ({code})")


@pytest.mark.parametrize("command", [["info"], ["export"]])
def test_dat_refuses_a_fifo_without_waiting_for_a_writer(tmp_path, command):
    fifo = tmp_path / "pipe.dat"
    os.mkfifo(fifo)
    r = run("dat", *command, str(fifo), timeout=20)
    assert r.returncode == 1
    assert text(r.stderr).startswith("dq4410: cannot open the file (-20062)") and "not a regular file" in text(r.stderr)


def test_dat_info_of_a_file_the_system_gives_no_size_for(tmp_path):
    """/proc/self/environ is a regular file of size 0 whose content is the
    environment: one made of a recording's header has a header but no size."""
    words = [24, 0xE0014410, 0, 1, 1, 1000]
    blob = struct.pack("<6I", *words)
    strings = blob.split(b"\0")[:-1]  # the environment's NULs make the zero bytes
    helper = (
        "import ctypes, sys\n"
        "cli = sys.argv[1].encode()\n"
        "env = [bytes.fromhex(h) for h in sys.argv[2:]]\n"
        "argv = (ctypes.c_char_p * 5)(cli, b'dat', b'info', b'/proc/self/environ', None)\n"
        "envp = (ctypes.c_char_p * (len(env) + 1))(*env, None)\n"
        "ctypes.CDLL(None, use_errno=True).execve(cli, argv, envp)\n"
        "sys.exit('execve failed')\n")
    r = subprocess.run([sys.executable, "-c", helper, CLI, *[s.hex() for s in strings]],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    info = dict(line.split(":", 1) for line in text(r.stdout).splitlines())
    assert info["channels"].strip() == "0-1 (2)"
    assert info["scans"].strip() == "0"
    assert "trailing" not in info


# ---- ao, dio ------------------------------------------------------------------

@pytest.mark.parametrize("volts,range_", [("2.5", None), ("-4", "-5:5"), ("9.75", "0:10")])
def test_ao_value_reaches_the_input(sim, volts, range_):
    sim.simctl("set", "0", "ai0=ao3")
    r = run("ao", "3", volts, *(["--range", range_] if range_ else []))
    assert r.returncode == 0, r.stderr
    r = run("read", "-c", "0", "-n", "256")
    values = [float(v) for v in rows(r.stdout)[1:]]
    assert abs(np.mean(values) - float(volts)) < 0.01


@pytest.mark.parametrize("mask,shown", [("0x00A5", "0x00A5"), ("65535", "0xFFFF"), ("0b1001", "0x0009")])
def test_dio_loopback(sim, mask, shown):
    sim.simctl("set", "0", "di=loopback")
    assert run("dio", "write", mask).returncode == 0
    r = run("dio", "read")
    assert r.returncode == 0 and text(r.stdout).strip() == shown


# ---- errors and help ------------------------------------------------------------

# The language of the messages (English, Chinese, the encodings): test_messages.py.


@pytest.mark.parametrize("args", [
    ["read", "-c", "3-2"], ["read", "-c", "16"], ["read", "-r", "7"], ["read", "-R", "fast"],
    ["read", "-n", "0"], ["read", "--format", "xml"], ["read", "--bogus"], ["record", "-R", "1000"],
    ["record", "-R", "10.5", "-o", "x.dat"], ["ao", "4", "1"], ["ao", "1", "6", "--range", "0:5"],
    ["dio", "write", "0x10000"], ["dat"], ["frobnicate"], []])
def test_bad_arguments_exit_2(sim, args):
    r = run(*args)
    assert r.returncode == 2, (args, r.stdout, r.stderr)
    assert r.stderr != b""


@pytest.mark.parametrize("args", [[], ["list"], ["read"], ["record"], ["dat"], ["dat", "info"],
                                  ["dat", "export"], ["ao"], ["dio"], ["dio", "read"], ["dio", "write"]])
def test_help_everywhere(args):
    r = run(*args, "--help")
    assert r.returncode == 0
    assert b"Usage:" in r.stdout or b"OPTIONS" in r.stdout


# ---- versions, unknown commands, limits ---------------------------------------

@pytest.mark.parametrize("variable,name", [("DQ4410_CLI", "dq4410"), ("DQ4410_SIMD", "dq4410-simd"),
                                           ("DQ4410_SIMCTL", "dq4410-simctl"), ("DQ4410_USBSIM", "dq4410-usbsim")])
def test_every_program_tells_its_version(variable, name):
    program = os.environ.get(variable)
    if not program:
        pytest.skip(f"{name} not built")
    r = subprocess.run([program, "--version"], capture_output=True, timeout=60, env={**os.environ, **UTF8})
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(rf"{name} \d+\.\d+\.\d+\n", text(r.stdout)), r.stdout


@pytest.mark.parametrize("args,where,commands", [
    (["lst"], "dq4410", "list, read, record, dat, ao, dio, info, remote"),
    (["dat", "inf", "x.dat"], "dq4410 dat", "info, export"),
    (["dio", "toggle"], "dq4410 dio", "read, write")])
def test_an_unknown_command_is_named_with_the_commands_there_are(args, where, commands):
    r = run(*args)
    assert r.returncode == 2
    assert text(r.stderr) == (f"{where}: unknown command '{args[-1] if args[0] == 'lst' else args[1]}'; "
                              f"the commands are: {commands} (see {where} --help)\n")


@pytest.mark.parametrize("args,limit", [
    (["read", "-c", "0-15", "-R", "16k"], "at most 250 000 samples/s in all: 15 625 Hz for 16 channels"),
    (["record", "-c", "0-2", "-R", "90000", "-o", "never.dat"], "83 333.3 Hz for 3 channels"),
    (["read", "-R", "260k"], "250 000 Hz for 1 channel"),
    (["read", "-c", "0-1", "-R", "0.001"], "goes down to 0.00932 samples/s in all")])
def test_a_rate_the_card_cannot_take_names_the_limit(sim, args, limit):
    r = run(*args)
    assert r.returncode == 2 and limit in text(r.stderr), r.stderr
    assert not os.path.exists("never.dat")


@pytest.mark.parametrize("scans,channels", [("4294967295", "0"), ("4000000", "0-15")])
def test_a_read_too_large_for_memory_is_refused(sim, scans, channels):
    r = run("read", "-c", channels, "-n", scans)
    assert r.returncode == 2
    assert "at most 50 000 000 samples" in text(r.stderr) and "bad_alloc" not in text(r.stderr)


def test_export_from_past_the_end_is_an_error(recording):
    path, _ = recording
    r = run("dat", "export", str(path), "--from", "5000")
    assert r.returncode == 2 and "past the end" in text(r.stderr) and "5000 scans (0..4999)" in text(r.stderr)
    assert r.stdout == b""


# ---- comments and time column -----------------------------------------------------

def comments(output):
    return dict(line[2:].split(": ", 1) for line in text(output).splitlines() if line.startswith("# "))


@pytest.mark.parametrize("fmt,sep", [("csv", ","), ("tsv", "\t")])
def test_read_says_what_its_numbers_are(sim, fmt, sep):
    set_counter(sim, range(2))
    before = time.time()
    r = run("read", "-c", "0-1", "-r", "5", "-R", "15000", "-n", "5", "--codes", "--time-column", "--format", fmt)
    assert r.returncode == 0, r.stderr
    head = comments(r.stdout)
    assert head["source"] == "dq4410 read, card 0"
    # 30 000 in all: the 40 MHz clock divided by 1333 runs 15 003.75 per channel.
    assert head["rate"] == "15 003.8 samples/s per channel"
    assert head["range"] == "-5..+5 V (code 0)" and head["channels"] == "0-1 (2)"
    assert head["values"] == "raw 13-bit codes; time: seconds since scan 0"
    started = datetime.datetime.fromisoformat(head["start"][:23] + head["start"][23:26] + ":" + head["start"][26:])
    assert abs(started.timestamp() - before) < 60
    lines = rows(r.stdout)
    assert lines[0] == sep.join(["time_s", "ai0_code", "ai1_code"])
    times = [float(line.split(sep)[0]) for line in lines[1:]]
    assert times == [round(i / (40e6 / 1333 / 2), 6) for i in range(5)]
    codes = np.array([[int(v) for v in line.split(sep)[1:]] for line in lines[1:]])
    assert counter_faults(codes.T) == []


def test_export_time_column_counts_from_the_recording_start(recording):
    path, codes = recording
    r = run("dat", "export", str(path), "--codes", "--time-column", "--from", "1000", "--count", "2")
    head = comments(r.stdout)
    assert head["source"] == str(path) and head["rate"] == "1 000 samples/s per channel" and "start" not in head
    assert rows(r.stdout) == ["time_s,ai2_code,ai3_code,ai4_code,ai5_code", "1.000000,10000,10001,10002,10003",
                              "1.001000,10010,10011,10012,10013"]
    r = run("dat", "export", str(path), "--codes", "--no-comments", "--count", "1")
    assert text(r.stdout).splitlines() == ["ai2_code,ai3_code,ai4_code,ai5_code", "0,1,2,3"]


# ---- triggers ---------------------------------------------------------------------

@pytest.mark.parametrize("trigger,idle,fire,rate", [("rising", "0", "0x0008", None), ("falling", "0x0008", "0", "2k"),
                                                    ("high", "0", "0x0008", "2k"), ("low", "0x0008", "0", None)])
def test_read_waits_for_its_trigger(sim, trigger, idle, fire, rate):
    sim.simctl("set", "0", "trigger=do3", "ai0=counter")
    assert run("dio", "write", idle).returncode == 0
    p = subprocess.Popen([CLI, "read", "-n", "300", "--codes", "--trigger", trigger, *(["-R", rate] if rate else [])],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(2.0)
        assert p.poll() is None, "the read did not wait for the trigger"
        assert sim.state()["trigger_mode"] == trigger
        assert run("dio", "write", fire).returncode == 0
        stdout, stderr = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, stderr
    codes = np.array([int(v) for v in rows(stdout)[1:]])
    assert codes.size == 300 and counter_faults(codes[None, :]) == []


def test_record_waits_for_its_trigger_without_calling_it_a_stall(sim, tmp_path):
    sim.simctl("set", "0", "trigger=do3", "ai0=counter", "ai1=counter")
    assert run("dio", "write", "0").returncode == 0
    out = tmp_path / "trig.dat"
    p = subprocess.Popen([CLI, "record", "-c", "0-1", "-R", "2000", "-t", "1", "--trigger", "rising",
                          "--stall-timeout", "1", "-o", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        time.sleep(4.0)  # longer than the stall time-out
        assert p.poll() is None, p.stderr.read()
        assert run("dio", "write", "0x0008").returncode == 0
        stdout, stderr = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, stderr
    head, codes = read_recording(out)
    assert codes.shape == (2000, 2) and counter_faults(codes.T) == []


# ---- shell completion -------------------------------------------------------------

COMPLETION = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "cli", "dq4410.bash-completion")


def complete(*words):
    """What bash completes for `dq4410 WORDS...` (the last word being typed)."""
    script = (f"source {COMPLETION}\n"
              f"COMP_WORDS=(dq4410 {' '.join(repr(w) for w in words)}); COMP_CWORD={len(words)}\n"
              "_dq4410; printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    r = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return set(r.stdout.split())


def help_options(*command):
    r = run(*command, "--help")
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", text(r.stdout).split("Options:", 1)[-1]))


@pytest.mark.parametrize("command", [["read"], ["record"], ["dat", "export"], ["ao"], ["dio", "write"], ["list"],
                                     ["info"], ["remote"]])
def test_bash_completion_offers_every_option(command):
    offered = complete(*command, "-")
    assert help_options(*command) <= offered | {"-h"}, help_options(*command) - offered


def test_bash_completion_of_commands_and_values():
    assert complete("") >= {"list", "read", "record", "dat", "ao", "dio", "--version"}
    assert complete("re") == {"read", "record", "remote"}
    assert complete("dat", "") == {"info", "export"}
    assert complete("read", "--trigger", "") == {"none", "rising", "falling", "high", "low"}
    assert complete("read", "--format", "") == {"csv", "tsv", "wav", "sr", "h5", "dat"}
    assert complete("record", "--progress", "o") == {"on", "off"}
