"""dq4410 dat export to every format, read back by the tools users open them
with: sigrok-cli for sigrok sessions, h5py and h5dump for HDF5, soxi, sox and
numpy for WAV, Python's csv module for CSV/TSV. Every sample must equal the
library's volts (as a 32-bit float where the format holds floats)."""

import csv
import io
import os
import re
import signal
import struct
import subprocess
import sys
import time
import zipfile

import h5py
import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
import dq4410  # noqa: E402
from dq4410_sim import counter_faults  # noqa: E402

CLI = os.environ.get("DQ4410_CLI", "dq4410")
def env():
    """Taken at each call: the simulator fixture says where its card is."""
    return {**os.environ, "LC_ALL": "C.UTF-8"}


def run(*args, timeout=120, **kw):
    return subprocess.run([CLI, *args], capture_output=True, timeout=timeout, env=env(), **kw)


def make_dat(path, first, last, range_code, rate, scans):
    """Every code 0..8191 appears on every channel; scan s, column i holds (s * 37 + i * 1000) % 8192."""
    n = last - first + 1
    s = np.arange(scans, dtype=np.int64)[:, None]
    codes = ((s * 37 + np.arange(n)[None, :] * 1000) % 8192).astype("<u4")
    path.write_bytes(struct.pack("<6I", 24, 0xE0014410, first, last, range_code, rate) + codes.tobytes())
    return codes


def library_volts(codes, range_code):
    return dq4410.to_volts(codes, range_code)


CASES = [  # first, last, range, rate, scans
    (2, 5, 1, 15625, 9000),
    (0, 0, 0, 1000, 8192),
    (7, 9, 2, 250, 8500),
    (13, 15, 3, 20000, 8192),
]


@pytest.fixture(params=CASES, ids=lambda c: f"ch{c[0]}-{c[1]}-r{c[2]}")
def recording(request, tmp_path):
    first, last, range_code, rate, scans = request.param
    path = tmp_path / "in.dat"
    codes = make_dat(path, first, last, range_code, rate, scans)
    return path, codes, request.param


def test_sigrok_session_reads_back_through_sigrok_cli(recording, tmp_path):
    path, codes, (first, last, range_code, rate, scans) = recording
    out = tmp_path / "out.sr"
    r = run("dat", "export", str(path), "-o", str(out))
    assert r.returncode == 0, r.stderr
    with zipfile.ZipFile(out) as z:
        assert z.read("version") == b"2"
        meta = z.read("metadata").decode()
        assert f"samplerate={rate} Hz" in meta and f"total analog={last - first + 1}" in meta
        assert "# range: " in meta and f"(code {range_code})" in meta
    p = subprocess.run(["sigrok-cli", "-i", str(out), "-O", "csv"], capture_output=True, timeout=120)
    assert p.returncode == 0, p.stderr
    lines = p.stdout.decode().splitlines()
    names = [ln for ln in lines if ln.startswith("; Channels")][0]
    assert names.endswith(", ".join(f"ai{c}" for c in range(first, last + 1)))
    # The CSV part begins after its units row; sigrok prints floats with %g.
    start = [i for i, ln in enumerate(lines) if ln.startswith("V DC")][0] + 1
    got = [ln.split(",") for ln in lines[start:] if ln]
    want = library_volts(codes, range_code).astype(np.float32)
    assert len(got) == scans
    assert got == [["%g" % v for v in row] for row in want.tolist()]


def test_hdf5_reads_back_through_h5py_and_h5dump(recording, tmp_path):
    path, codes, (first, last, range_code, rate, scans) = recording
    out = tmp_path / "out.h5"
    r = run("dat", "export", str(path), "-o", str(out))
    assert r.returncode == 0, r.stderr
    with h5py.File(out, "r") as f:
        d = f["codes"]
        assert d.shape == (scans, last - first + 1) and d.dtype == np.uint16
        assert d.compression == "gzip" and d.shuffle and d.chunks is not None and d.maxshape[0] is None
        np.testing.assert_array_equal(d[...], codes)
        volts = d[...] * d.attrs["scale_factor"] + d.attrs["add_offset"]
        want = library_volts(codes, range_code)
        assert np.array_equal(volts.astype(np.float32), want.astype(np.float32))
        assert np.max(np.abs(volts - want)) < 1e-14
        assert d.attrs["units"] == "V" and d.attrs["sample_rate_hz"] == rate
        assert list(d.attrs["channels"]) == list(range(first, last + 1))
        assert d.attrs["range_code"] == range_code and d.attrs["first_scan"] == 0
        assert f["gaps"].shape == (0, 2)
    p = subprocess.run(["h5dump", "-d", "/codes", "-s", "1,0", "-c", "1,1", str(out)], capture_output=True,
                       timeout=60)
    assert p.returncode == 0, p.stderr
    assert f"(1,0): {codes[1, 0]}" in p.stdout.decode()


def wav_chunks(data):
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    assert struct.unpack("<I", data[4:8])[0] == len(data) - 8
    chunks, at = {}, 12
    while at < len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks[kind] = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return chunks


def test_wav_reads_back_through_soxi_and_numpy(recording, tmp_path):
    path, codes, (first, last, range_code, rate, scans) = recording
    n = last - first + 1
    out = tmp_path / "out.wav"
    r = run("dat", "export", str(path), "-o", str(out))
    assert r.returncode == 0, r.stderr
    info = {k.strip(): v.strip() for k, v in (ln.split(":", 1) for ln in subprocess.run(
        ["soxi", str(out)], capture_output=True, timeout=60, check=True).stdout.decode().splitlines() if ":" in ln)}
    assert info["Channels"] == str(n) and info["Sample Rate"] == str(rate)
    assert info["Sample Encoding"] == "32-bit Floating Point PCM"
    assert subprocess.run(["soxi", "-s", str(out)], capture_output=True, check=True).stdout.strip() == str(scans).encode()
    chunks = wav_chunks(out.read_bytes())
    fmt = struct.unpack("<HHIIHH", chunks[b"fmt "][:16])
    assert fmt == (3, n, rate, rate * 4 * n, 4 * n, 32)
    samples = np.frombuffer(chunks[b"data"], dtype="<f4").reshape(-1, n)
    assert np.array_equal(samples, library_volts(codes, range_code).astype(np.float32))
    comment = chunks[b"LIST"][4:].split(b"ICMT", 1)[1][4:].rstrip(b"\0").decode()
    assert f"range_code={range_code}" in comment and f"channels={','.join(f'ai{c}' for c in range(first, last + 1))}" in comment


def test_sox_reads_wav_samples_as_written(tmp_path):
    """sox holds samples as fractions of full scale: within ±1 V the float volts go through it unchanged."""
    path = tmp_path / "small.dat"
    codes = np.array([[c, 8191 - c] for c in range(3686, 4506)], dtype="<u4")  # about -1..+1 V on ±10 V
    path.write_bytes(struct.pack("<6I", 24, 0xE0014410, 0, 1, 1, 8000) + codes.tobytes())
    out = tmp_path / "small.wav"
    assert run("dat", "export", str(path), "-o", str(out)).returncode == 0
    raw = subprocess.run(["sox", str(out), "-t", "f32", "-"], capture_output=True, check=True, timeout=60).stdout
    got = np.frombuffer(raw, dtype="<f4").reshape(-1, 2)
    # sox keeps samples as 32-bit fixed point and rounds on the way back to
    # float: equal to within half a float step at 1 V.
    assert np.max(np.abs(got - library_volts(codes, 1).astype(np.float32))) <= 2.0 ** -24


@pytest.mark.parametrize("fmt,sep", [("csv", ","), ("tsv", "\t")])
def test_tables_read_back_through_pythons_csv(recording, fmt, sep):
    path, codes, (first, last, range_code, rate, scans) = recording
    r = run("dat", "export", str(path), "--format", fmt, "--time-column")
    assert r.returncode == 0, r.stderr
    body = [ln for ln in r.stdout.decode().splitlines(True) if not ln.startswith("#")]
    rows = list(csv.reader(io.StringIO("".join(body)), delimiter=sep))
    assert rows[0] == ["time_s"] + [f"ai{c}_V" for c in range(first, last + 1)]
    assert len(rows) == scans + 1
    want = library_volts(codes, range_code)
    assert [r[1:] for r in rows[1:]] == [[f"{v:.6f}" for v in row] for row in want.tolist()]
    # Times in fixed notation, never with an exponent.
    assert [r[0] for r in rows[1:4]] == [f"{s / rate:.6f}" for s in range(3)]
    assert all("e" not in r[0] for r in rows[1:])


@pytest.mark.parametrize("fmt", ["sr", "h5", "wav", "csv"])
def test_a_part_and_some_channels(tmp_path, fmt):
    path = tmp_path / "in.dat"
    codes = make_dat(path, 2, 5, 1, 1000, 5000)
    out = tmp_path / f"part.{fmt}"
    # 1.5 s .. scan 2100 of channels 5 and 3, in that order.
    r = run("dat", "export", str(path), "--from", "1.5s", "--to", "2100", "--channels", "5,3", "-o", str(out))
    assert r.returncode == 0, r.stderr
    want = library_volts(codes[1500:2100][:, [3, 1]], 1)
    if fmt == "h5":
        with h5py.File(out, "r") as f:
            assert np.array_equal(f["codes"][...], codes[1500:2100][:, [3, 1]])
            assert f["codes"].attrs["first_scan"] == 1500 and list(f["codes"].attrs["channels"]) == [5, 3]
    elif fmt == "wav":
        got = np.frombuffer(wav_chunks(out.read_bytes())[b"data"], dtype="<f4").reshape(-1, 2)
        assert np.array_equal(got, want.astype(np.float32))
    elif fmt == "sr":
        with zipfile.ZipFile(out) as z:
            got = np.stack([np.frombuffer(z.read(f"analog-1-{i}-1"), dtype="<f4") for i in (1, 2)], axis=1)
            assert "analog1=ai5" in z.read("metadata").decode()
        assert np.array_equal(got, want.astype(np.float32))
    else:
        lines = [ln for ln in out.read_text().splitlines() if not ln.startswith("#")]
        assert lines[0] == "ai5_V,ai3_V" and len(lines) == 601
        assert "# first scan: 1500" in out.read_text()


def test_large_sigrok_sessions_come_in_chunks(tmp_path):
    path = tmp_path / "long.dat"
    codes = make_dat(path, 0, 1, 0, 50000, 300000)
    out = tmp_path / "long.sr"
    assert run("dat", "export", str(path), "-o", str(out)).returncode == 0
    with zipfile.ZipFile(out) as z:
        names = set(z.namelist())
        assert {"analog-1-1-1", "analog-1-1-2", "analog-1-1-3", "analog-1-2-3"} <= names
        got = np.concatenate([np.frombuffer(z.read(f"analog-1-2-{k}"), dtype="<f4") for k in (1, 2, 3)])
    assert np.array_equal(got, library_volts(codes[:, 1], 0).astype(np.float32))


@pytest.mark.parametrize("args,words", [
    (["--format", "mp3"], "--format mp3: one of csv, tsv, wav, sr, h5, dat"),
    (["--format", "sr", "-o", "/dev/stdout"], "give -o FILE (a regular file)"),
    (["--channels", "9"], "channel 9 is not in the recording"),
    (["--from", "3s"], "past the end"),
    (["--from", "x"], "a scan number (1000) or seconds (1.5s)"),
    (["--codes", "--format", "wav"], "only csv and tsv hold raw codes"),
    (["--channels", "1,0", "--format", "dat", "-o", "x.dat"], "a recording (.dat) holds consecutive channels"),
])
def test_export_refusals(tmp_path, args, words):
    path = tmp_path / "in.dat"
    make_dat(path, 0, 1, 1, 1000, 2000)
    r = run("dat", "export", str(path), *args, cwd=tmp_path)
    assert r.returncode == 2, r.stderr
    assert words in r.stderr.decode()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.dat"]  # nothing written


def test_binary_formats_without_o_go_beside_the_recording(tmp_path):
    path = tmp_path / "run.dat"
    codes = make_dat(path, 0, 1, 1, 1000, 100)
    assert run("dat", "export", str(path), "--format", "h5").returncode == 0
    with h5py.File(tmp_path / "run.h5", "r") as f:
        assert np.array_equal(f["codes"][...], codes)
    # Never over an existing file without --force.
    r = run("dat", "export", str(path), "--format", "h5")
    assert r.returncode == 2 and "--force" in r.stderr.decode()


def test_wav_down_a_pipe_is_read_to_its_end(tmp_path):
    path = tmp_path / "in.dat"
    codes = make_dat(path, 0, 2, 0, 4000, 3000)
    p = subprocess.run(f"'{CLI}' dat export '{path}' --format wav | sox -t wav - -t f32 -n stat 2>&1; "
                       f"'{CLI}' dat export '{path}' --format wav | cat > '{tmp_path}/p.wav'",
                       shell=True, capture_output=True, timeout=60, env=env())
    assert p.returncode == 0, p.stderr
    data = (tmp_path / "p.wav").read_bytes()
    at = data.index(b"data") + 8
    assert struct.unpack("<I", data[at - 4:at])[0] == 0xFFFFFFFF  # length unknown down a pipe
    got = np.frombuffer(data[at:], dtype="<f4").reshape(-1, 3)
    assert np.array_equal(got, library_volts(codes, 0).astype(np.float32))
    assert re.search(rb"Samples read: +9000\n", p.stdout), p.stdout


# ---- record into other formats ------------------------------------------------------

def set_signals(sim, **kinds):
    sim.simctl("set", "0", *[f"{k}={v}" for k, v in kinds.items()])


def test_record_into_hdf5_by_its_extension(sim, tmp_path):
    set_signals(sim, ai0="counter", ai1="counter", ai2="counter")
    out = tmp_path / "run.h5"
    r = run("record", "-c", "0-2", "-R", "10000", "-t", "1", "-o", str(out))
    assert r.returncode == 0, r.stderr
    with h5py.File(out, "r") as f:
        d = f["codes"]
        assert d.shape == (10000, 3) and list(d.attrs["channels"]) == [0, 1, 2]
        assert counter_faults(d[...].T.astype(np.int64)) == []
        assert d.attrs["source"] == "dq4410 record, card 0" and d.attrs["start_time"].startswith("20")


@pytest.mark.parametrize("fmt", ["wav", "csv", "tsv", "dat"])
def test_record_into_the_streaming_formats(sim, tmp_path, fmt):
    set_signals(sim, ai3="counter", ai4="counter")
    out = tmp_path / "run.out"
    r = run("record", "-c", "3-4", "-R", "5000", "-t", "0.5", "--format", fmt, "-o", str(out))
    assert r.returncode == 0, r.stderr
    data = out.read_bytes()
    if fmt == "wav":
        chunks = wav_chunks(data)
        volts = np.frombuffer(chunks[b"data"], dtype="<f4").reshape(-1, 2)
        codes = np.rint((volts.astype(np.float64) + 10.0) * 8191.0 / 20.0).astype(np.int64)
    elif fmt == "dat":
        assert struct.unpack("<6I", data[:24]) == (24, 0xE0014410, 3, 4, 1, 5000)
        codes = np.frombuffer(data[24:], dtype="<u4").reshape(-1, 2).astype(np.int64)
    else:
        sep = "," if fmt == "csv" else "\t"
        rows = [ln.split(sep) for ln in data.decode().splitlines() if not ln.startswith("#")]
        assert rows[0] == ["time_s", "ai3_V", "ai4_V"]
        table = np.array(rows[1:], dtype=float)
        assert np.allclose(table[:, 0], np.arange(len(table)) / 5000.0, atol=1e-6)
        codes = np.rint((table[:, 1:] + 10.0) * 8191.0 / 20.0).astype(np.int64)
    assert codes.shape == (2500, 2)
    assert counter_faults(codes.T, first_channel=3) == []


def test_a_killed_hdf5_recording_reads_up_to_its_last_whole_chunk(sim, tmp_path):
    set_signals(sim, ai0="counter", ai1="counter", ai2="counter", ai3="counter")
    out = tmp_path / "cut.h5"
    p = subprocess.Popen([CLI, "record", "-c", "0-3", "-R", "20000", "-o", str(out), "--progress", "off"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            parts = [x for x in tmp_path.iterdir() if x.name.endswith(".part")]
            if parts and parts[0].stat().st_size > 40000:
                break
            time.sleep(0.2)
        time.sleep(2.0)
    finally:
        p.kill()  # as a crash would: nothing is closed
        p.wait()
    [part] = [x for x in tmp_path.iterdir() if x.name.endswith(".part")]
    with h5py.File(part, "r") as f:
        d = f["codes"]
        assert d.shape[0] >= d.chunks[0] and d.shape[0] % d.chunks[0] == 0
        assert counter_faults(d[...].T.astype(np.int64)) == []
    assert subprocess.run(["h5dump", "-H", str(part)], capture_output=True, timeout=60).returncode == 0


@pytest.mark.parametrize("limit", [150000, 400000])
def test_hdf5_recording_on_a_full_disk_keeps_every_flushed_chunk(sim, tmp_path, limit):
    """A file-size limit stands in for a full disk: the run ends with the
    system's reason, and the file keeps its name and opens with whole chunks."""
    import resource
    # Noise does not compress: the limit is reached within the run.
    set_signals(sim, ai0="counter", ai1="noise:8", ai2="noise:8", ai3="counter")
    out = tmp_path / "full.h5"

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    p = subprocess.run([CLI, "record", "-c", "0-3", "-R", "20000", "-t", "8", "-o", str(out)],
                       capture_output=True, timeout=120, env=env(), preexec_fn=small_files)
    assert p.returncode == 1
    assert p.stderr.decode().startswith("dq4410: cannot create the file (-20061)"), p.stderr
    assert "File too large" in p.stderr.decode()
    assert out.stat().st_size <= limit
    with h5py.File(out, "r") as f:
        d = f["codes"]
        assert d.shape[0] % d.chunks[0] == 0 and d.shape[0] <= 160000
        assert counter_faults(d[...][:, [0]].T.astype(np.int64)) == []
        assert np.array_equal(d[...][:, 3], (d[...][:, 0] + 3 * 512) % 8192)
    assert [x.name for x in tmp_path.iterdir() if x.name.endswith(".part")] == []
    assert sim.state()["running"] is False


def test_record_refuses_a_sigrok_session(sim, tmp_path):
    r = run("record", "-c", "0", "-R", "1000", "-t", "1", "-o", str(tmp_path / "x.sr"))
    assert r.returncode == 2 and "record to .h5 or .dat" in r.stderr.decode()
    assert list(tmp_path.iterdir()) == []


def test_the_gaps_morvik_noted_go_along(tmp_path):
    path = tmp_path / "g.dat"
    make_dat(path, 0, 1, 1, 1000, 5000)
    (tmp_path / "g.dat.gaps.txt").write_text("# scan\ttime\treason\n1200\t2027-01-05T01:00:00\toverflow\n"
                                             "4000\t2027-01-05T01:00:03\toverflow\n")
    r = run("dat", "export", str(path), "--from", "1000", "--to", "3000", "-o", str(tmp_path / "g.csv"))
    assert r.returncode == 0, r.stderr
    head = [ln for ln in (tmp_path / "g.csv").read_text().splitlines() if ln.startswith("#")]
    assert "# gap: samples lost before scan 200" in head  # counted from the part's first scan
    assert not any("4000" in ln or "3000" in ln for ln in head)
    assert run("dat", "export", str(path), "-o", str(tmp_path / "g.h5")).returncode == 0
    with h5py.File(tmp_path / "g.h5", "r") as f:
        assert f["gaps"][...].tolist() == [[1200, 0], [4000, 0]]


@pytest.mark.parametrize("fmt", ["h5", "sr", "wav"])
def test_read_into_the_other_formats(sim, tmp_path, fmt):
    set_signals(sim, ai1="counter", ai3="counter", ai5="counter")
    out = tmp_path / f"r.{fmt}"
    r = run("read", "-c", "5,1", "-R", "2000", "-n", "700", "--format", fmt, "-o", str(out))
    assert r.returncode == 0, r.stderr
    if fmt == "h5":
        with h5py.File(out, "r") as f:
            codes = f["codes"][...].astype(np.int64)
            assert list(f["codes"].attrs["channels"]) == [5, 1]
    elif fmt == "sr":
        with zipfile.ZipFile(out) as z:
            volts = np.stack([np.frombuffer(z.read(f"analog-1-{i}-1"), dtype="<f4") for i in (1, 2)], axis=1)
        codes = np.rint((volts.astype(np.float64) + 10.0) * 8191.0 / 20.0).astype(np.int64)
    else:
        volts = np.frombuffer(wav_chunks(out.read_bytes())[b"data"], dtype="<f4").reshape(-1, 2)
        codes = np.rint((volts.astype(np.float64) + 10.0) * 8191.0 / 20.0).astype(np.int64)
    assert codes.shape == (700, 2)
    assert np.all((codes[:, 0] - codes[:, 1]) % 8192 == 4 * 512)
    assert np.all(np.diff(codes[:, 1]) % 8192 == 1)
