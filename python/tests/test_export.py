"""Recording.save / to_hdf5 / times, and the stream readers: a callback
every N scans and a read into the caller's array, both checked against the
counter signal at the card's full rate."""

import struct
import threading
import zipfile

import h5py
import numpy as np
import pytest

import dq4410
from dq4410_sim import counter_faults

def make_dat(path, first=2, last=4, range_code=1, rate=1000, scans=3000):
    n = last - first + 1
    s = np.arange(scans)[:, None]
    codes = ((s * 37 + np.arange(n)[None, :] * 1000) % 8192).astype("<u4")
    path.write_bytes(struct.pack("<6I", 24, 0xE0014410, first, last, range_code, rate) + codes.tobytes())
    return codes


def test_times_count_seconds_from_the_first_scan(tmp_path):
    make_dat(tmp_path / "r.dat", rate=250, scans=1000)
    rec = dq4410.read_dat(tmp_path / "r.dat")
    assert rec.times.shape == (1000,) and rec.times[0] == 0.0 and rec.times[-1] == 999 / 250
    np.testing.assert_array_equal(rec.times, np.arange(1000) / 250)


@pytest.mark.parametrize("fmt", ["h5", "sr", "wav", "csv", "tsv", "dat"])
def test_save_writes_every_format_the_tools_read_back(tmp_path, fmt):
    codes = make_dat(tmp_path / "r.dat")
    rec = dq4410.read_dat(tmp_path / "r.dat")
    out = tmp_path / f"out.{fmt}"
    assert rec.save(out) == str(out)
    volts = dq4410.to_volts(codes, 1)
    if fmt == "h5":
        with h5py.File(out, "r") as f:
            np.testing.assert_array_equal(f["codes"][...], codes)
    elif fmt == "sr":
        with zipfile.ZipFile(out) as z:
            got = np.frombuffer(z.read("analog-1-3-1"), dtype="<f4")
        np.testing.assert_array_equal(got, volts[:, 2].astype(np.float32))
    elif fmt == "wav":
        data = out.read_bytes()
        at = data.index(b"data") + 8
        got = np.frombuffer(data[at:], dtype="<f4").reshape(-1, 3)
        np.testing.assert_array_equal(got, volts.astype(np.float32))
    elif fmt == "dat":
        assert out.read_bytes() == (tmp_path / "r.dat").read_bytes()
    else:
        sep = "," if fmt == "csv" else "\t"
        rows = [ln.split(sep) for ln in out.read_text().splitlines() if not ln.startswith("#")]
        assert rows[0] == ["ai2_V", "ai3_V", "ai4_V"]
        assert rows[1:] == [[f"{v:.6f}" for v in row] for row in volts.tolist()]


def test_to_hdf5_a_part_and_some_channels(tmp_path):
    codes = make_dat(tmp_path / "r.dat")
    rec = dq4410.read_dat(tmp_path / "r.dat")
    rec.to_hdf5(tmp_path / "part.h5", start=100, stop=250, channels=[4, 2])
    with h5py.File(tmp_path / "part.h5", "r") as f:
        d = f["codes"]
        np.testing.assert_array_equal(d[...], codes[100:250][:, [2, 0]])
        assert d.attrs["first_scan"] == 100 and list(d.attrs["channels"]) == [4, 2]
        volts = d[...] * d.attrs["scale_factor"] + d.attrs["add_offset"]
        np.testing.assert_array_equal(volts.astype(np.float32),
                                      dq4410.to_volts(codes[100:250][:, [2, 0]], 1).astype(np.float32))


def test_save_refuses_what_it_cannot_do(tmp_path):
    make_dat(tmp_path / "r.dat")
    rec = dq4410.read_dat(tmp_path / "r.dat")
    rec.save(tmp_path / "x.h5")
    with pytest.raises(dq4410.ArgumentError, match="--force"):
        rec.save(tmp_path / "x.h5")  # never over an existing file unasked
    rec.save(tmp_path / "x.h5", overwrite=True)
    with pytest.raises(dq4410.ArgumentError, match="format 'mp3'"):
        rec.save(tmp_path / "x.mp3", format="mp3")
    with pytest.raises(dq4410.ArgumentError, match="channel 9"):
        rec.save(tmp_path / "y.h5", channels=[9])


def set_counter(sim, channels):
    sim.simctl("set", "0", *[f"ai{c}=counter" for c in channels])


def test_a_callback_every_n_scans_at_full_rate_loses_nothing(sim):
    set_counter(sim, range(16))
    blocks, seen = [], threading.Event()

    def every(block):
        blocks.append(block.copy())
        if len(blocks) == 60:  # 60 × 1000 scans: almost 4 s at 15 625 scans/s
            seen.set()
            return False

    with dq4410.open(0) as card:
        card.ai.configure(channels=range(16), rate=15_625)
        stream = card.ai.stream(1000, raw=True, callback=every)
        assert stream.wait(60) and seen.is_set()
        assert sim.state()["running"] is False
    assert all(b.shape == (16, 1000) for b in blocks)
    assert counter_faults(np.concatenate(blocks, axis=1)) == []


def test_a_callback_stream_stops_on_close_and_raises_what_ended_it(sim):
    set_counter(sim, range(2))
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(2), rate=10_000)
        count = []
        stream = card.ai.stream(500, raw=True, callback=lambda b: count.append(len(b[0])))
        while len(count) < 4:
            threading.Event().wait(0.05)
        stream.close()
        assert sim.state()["running"] is False
        n = len(count)
        threading.Event().wait(0.3)
        assert len(count) == n  # nothing called after close

        def boom(block):
            raise RuntimeError("from the callback")
        stream = card.ai.stream(500, callback=boom)
        with pytest.raises(RuntimeError, match="from the callback"):
            stream.wait(30)


@pytest.mark.parametrize("order,dtype", [("channels", np.uint32), ("scans", np.uint32), ("scans", np.float64)])
def test_read_into_a_callers_array_at_full_rate(sim, order, dtype):
    set_counter(sim, range(16))
    block = 3125
    shape = (16, block) if order == "channels" else (block, 16)
    out = np.empty(shape, dtype=dtype)
    pieces = []
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(16), rate=15_625)
        with card.ai.stream(block, order=order, raw=dtype == np.uint32) as stream:
            for _ in range(40):  # 8 s of the card's 250 000 samples/s
                buffer_id = out.ctypes.data
                assert stream.read_into(out) == block
                assert out.ctypes.data == buffer_id
                pieces.append(out.copy())
    data = np.concatenate(pieces, axis=1 if order == "channels" else 0)
    if dtype == np.float64:
        data = np.rint((data + 10.0) * 8191.0 / 20.0)
    codes = data if order == "channels" else data.T
    assert counter_faults(codes.astype(np.int64)) == []


def test_read_into_picks_a_channel_list_and_checks_the_shape(sim):
    set_counter(sim, range(8))
    with dq4410.open(0) as card:
        card.ai.configure(channels=[5, 1], rate=10_000)
        with card.ai.stream(1000, raw=True) as stream:
            with pytest.raises(dq4410.ArgumentError, match="room for 2 channels"):
                stream.read_into(np.empty((3, 100), dtype=np.uint32))
            out = np.empty((2, 2000), dtype=np.uint32)
            assert stream.read_into(out) == 2000
    assert np.all((out[0] - out[1]) % 8192 == 4 * 512)
    assert np.all(np.diff(out[0].astype(np.int64)) % 8192 == 1)
