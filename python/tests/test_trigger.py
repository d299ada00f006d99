"""card.ai.trigger / triggers (software triggers through the companion
library) and channel lists, against a private simulated card."""

import math

import numpy as np
import pytest

import dq4410
from dq4410_sim import counter_faults


def first_rising(first, hz, amplitude, level, rate, slot, channels):
    def volts(s):
        return amplitude * math.sin(2 * math.pi * hz * (s * channels + slot) / (rate * channels))
    s = max(first, 1)
    while not (volts(s - 1) < level <= volts(s)):
        s += 1
    return s


def test_trigger_fires_at_the_crossing_with_exact_pre_and_post(sim):
    sim.simctl("set", "0", "ai0=counter", "ai1=sine:20:4")
    with dq4410.open(0) as card:
        card.ai.configure(channels=[0, 1], rate=2000)
        cap = card.ai.trigger(1, 1.0, "rising", pre=80, post="50ms", raw=True)
    assert isinstance(cap, dq4410.Capture)
    assert cap.data.shape == (2, 80 + 100) and (cap.pre, cap.post) == (80, 100)
    assert counter_faults(cap.data[:1]) == []
    assert abs(cap.trigger_scan - first_rising(80, 20, 4, 1.0, 2000, 1, 2)) <= 1
    assert cap.data[0, cap.pre] == cap.trigger_scan % 8192
    assert cap.first_scan == cap.trigger_scan - 80
    assert cap.trigger_time == pytest.approx(cap.trigger_scan / 2000)
    assert cap.times[cap.pre] == 0 and cap.times[0] == pytest.approx(-0.04)
    assert cap.trigger_volts >= 1.0


def test_repeated_and_endless_triggers_lose_no_scan(sim):
    # 20 Hz at 2000 scans/s: a falling crossing every 100 scans; captures of
    # 30 + 60 scans fit between them, so every crossing is caught.
    sim.simctl("set", "0", "ai0=counter", "ai1=sine:20:4")
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(2), rate=2000)
        caps = card.ai.trigger(1, -1.0, "falling", pre=30, post=60, hysteresis=0.2, repeat=3, raw=True)
        assert [c.number for c in caps] == [1, 2, 3]
        assert np.diff([c.trigger_scan for c in caps]).tolist() == [100, 100]
        for c in caps:
            assert counter_faults(c.data[:1]) == [] and c.data[0, 30] == c.trigger_scan % 8192
        seen = []
        for c in card.ai.triggers(1, (-1.0, 1.0), "leaving", pre=10, post=20, raw=True, order="scans"):
            assert c.data.shape == (30, 2)
            seen.append(c.trigger_scan)
            if len(seen) == 4:
                break
        # The window is left twice a period (upwards and downwards), 50 scans apart.
        assert np.diff(seen).tolist() == [50, 50, 50]
        assert card.ai.read(5).shape == (2, 5), "the stream was stopped: the card is free again"


def test_trigger_in_volts_on_a_channel_list(sim):
    sim.simctl("set", "0", "ai4=counter", "ai2=sine:20:4", "ai3=dc:9")
    with dq4410.open(0) as card:
        card.ai.configure(channels=[2, 4], rate=2000)
        cap = card.ai.trigger(2, 0.0, "rising", pre=5, post=5)
        assert cap.channels == [2, 4] and cap.data.shape == (2, 10)
        assert cap.data[0, 4] < 0.0 <= cap.data[0, 5]
        codes = card.ai.trigger(2, 0.0, pre=5, post=5, raw=True).data
        assert counter_faults(codes[1:]) == []


@pytest.mark.parametrize("kwargs, error", [
    (dict(channel=3, level=1.0), dq4410.ArgumentError),
    (dict(channel=1, level=11.0), dq4410.ArgumentError),
    (dict(channel=1, level=1.0, slope="up"), dq4410.ArgumentError),
    (dict(channel=1, level=1.0, slope="entering"), TypeError),
    (dict(channel=1, level=(2.0, 1.0), slope="entering"), dq4410.ArgumentError),
    (dict(channel=1, level=1.0, post=0), dq4410.ArgumentError),
    (dict(channel=1, level=1.0, pre="1 minute"), dq4410.ArgumentError),
])
def test_trigger_refuses_what_cannot_fire_before_the_card_runs(sim, kwargs, error):
    with dq4410.open(0) as card:
        card.ai.configure(channels=[0, 1], rate=1000)
        with pytest.raises(error):
            card.ai.trigger(**kwargs)
        assert sim.state()["running"] is False


def test_trigger_needs_a_rate_and_keeps_the_external_trigger_name(sim):
    with dq4410.open(0) as card:
        card.ai.configure(channels=0)
        with pytest.raises(ValueError):
            card.ai.trigger(0, 1.0)
        card.ai.configure(channels=0, rate=1000, trigger="rising")
        assert card.ai.trigger == "rising" and card.ai.external_trigger == "rising"


@pytest.mark.parametrize("rate", [None, 5000])
def test_channel_lists_deliver_exactly_the_chosen_channels(sim, rate):
    sim.simctl("set", "0", *[f"ai{c}=counter" for c in range(8)])
    with dq4410.open(0) as card:
        card.ai.configure(channels=[7, 0, 3], rate=rate)
        assert card.ai.channels == [7, 0, 3]
        codes = card.ai.read(500, raw=True)
        assert codes.shape == (3, 500)
        assert ((codes[0] - codes[1]) % 8192 == 7 * 512).all()
        assert ((codes[2] - codes[1]) % 8192 == 3 * 512).all()
        assert counter_faults(codes[1:2]) == []
        assert sim.state()["ai_record"][2:6] == "0007", "the card scans the covering span"
        if rate:
            with card.ai.stream(256, raw=True, order="scans") as blocks:
                block = next(blocks)
            assert block.shape == (256, 3) and ((block[:, 2] - block[:, 1]) % 8192 == 1536).all()


def test_channel_list_rate_check_counts_the_covering_span(sim):
    with dq4410.open(0) as card:
        with pytest.raises(dq4410.ArgumentError, match="16 channels"):
            card.ai.configure(channels=[0, 15], rate=15_626)
        card.ai.configure(channels=[0, 15], rate=15_625)
        with pytest.raises(dq4410.ArgumentError):
            card.ai.configure(channels=[1, 1])


def test_the_card_s_external_trigger_starts_the_stream_first(sim):
    import threading
    import time
    sim.simctl("set", "0", "ai0=counter", "ai1=sine:20:4", "trigger=0")
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(2), rate=2000, trigger="rising")
        got = []
        worker = threading.Thread(target=lambda: got.append(card.ai.trigger(1, 1.0, pre=20, post=30, raw=True)))
        worker.start()
        deadline = time.monotonic() + 20
        while not sim.state()["trigger_waiting"]:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        time.sleep(0.3)
        assert worker.is_alive() and sim.state()["samples_sent"] == 0, "nothing before the external edge"
        sim.simctl("set", "0", "trigger=1")
        worker.join(30)
    assert got and got[0].data.shape == (2, 50) and counter_faults(got[0].data[:1]) == []
