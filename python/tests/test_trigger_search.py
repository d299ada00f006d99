"""The companion library's trigger search against a plain model of it, on
random streams cut into random blocks (hypothesis): the captures must be the
same wherever the blocks end."""

import ctypes

import numpy as np
from hypothesis import given, settings, strategies as st

import dq4410
from dq4410._capture import SLOPES, TrigCapture, TrigConfig, capture_library

VOLTS = dq4410.to_volts(np.arange(8192), 1)  # ±10 V


def model(codes, slope, low, high, hyst, pre, post, count):
    """Trigger scans of one channel as the README describes them."""
    v = VOLTS[codes]
    if slope == "rising":
        arm, fire = v < low - hyst, v >= low
    elif slope == "falling":
        arm, fire = v > low + hyst, v <= low
    elif slope == "entering":
        arm = (v < low - hyst) | (v > high + hyst)
        fire = (v >= low) & (v <= high)
    else:
        arm = (v >= low + hyst) & (v <= high - hyst)
        fire = (v < low) | (v > high)
    found, armed, s = [], False, 0
    while s < len(v):
        if fire[s]:
            if armed and s >= pre:
                if s + post > len(v):
                    break
                found.append(s)
                if count and len(found) == count:
                    break
                armed = False
                s += post
                continue
            armed = False
        elif arm[s]:
            armed = True
        s += 1
    return found


def run_library(stream, cuts, slope, low, high, hyst, pre, post, count):
    lib = capture_library()
    n = stream.shape[1]
    cfg = TrigConfig(n, n - 1, 1, SLOPES[slope], low, high, hyst, pre, post, count, 1000.0)
    trig = ctypes.c_void_p()
    assert lib.DQ4410_Trig_Create(ctypes.byref(cfg), ctypes.byref(trig)) == 0
    out = np.empty((pre + post) * n, dtype=np.uint32)
    info = TrigCapture()
    got = []
    flat = np.ascontiguousarray(stream, dtype=np.uint32)
    try:
        edges = [0] + sorted(cuts) + [len(stream)]
        for a, b in zip(edges, edges[1:]):
            if b > a:
                assert lib.DQ4410_Trig_Feed(trig, flat[a:].ctypes.data, b - a) == 0
            while lib.DQ4410_Trig_Next(trig, out.ctypes.data, out.size, ctypes.byref(info)) == 1:
                got.append((info.nTriggerScan, info.nFirstScan, out.reshape(pre + post, n).copy()))
    finally:
        lib.DQ4410_Trig_Destroy(trig)
    return got


streams = st.integers(40, 600).flatmap(lambda length: st.tuples(
    st.lists(st.integers(2800, 5400), min_size=length, max_size=length),  # about -3..+3 V
    st.lists(st.integers(0, length), max_size=8)))


@settings(max_examples=300, deadline=None, database=None, print_blob=True)
@given(data=streams, slope=st.sampled_from(sorted(SLOPES)), low=st.floats(-2.0, 1.0), width=st.floats(0.1, 2.0),
       hyst=st.sampled_from([0.0, 0.05, 0.3]), pre=st.integers(0, 30), post=st.integers(1, 40),
       count=st.integers(0, 3))
def test_the_library_finds_what_the_model_finds_however_the_stream_is_cut(data, slope, low, width, hyst, pre,
                                                                           post, count):
    values, cuts = data
    high = low + width
    if slope == "leaving" and not high - low > 2 * hyst + 0.01:
        hyst = 0.0
    signal = np.array(values, dtype=np.uint32)
    stream = np.stack([np.arange(len(signal), dtype=np.uint32), signal], axis=1)  # scan index, then signal
    got = run_library(stream, cuts, slope, low, high, hyst, pre, post, count)
    expected = model(signal, slope, low, high, hyst, pre, post, count)
    assert [g[0] for g in got] == expected
    for scan, first, codes in got:
        assert first == scan - pre
        assert (codes[:, 0] == np.arange(first, first + pre + post)).all()
        assert (codes[:, 1] == signal[first:first + pre + post]).all()
