"""dq4410.open_group: two simulated cards as one acquisition."""

import threading
import time

import numpy as np
import pytest

import dq4410
from dq4410_sim import Simulator, counter_faults


@pytest.fixture
def sim2():
    s = Simulator(cards=2)
    for card in ("0", "1"):
        s.simctl("set", card, "ai0=counter", "ai1=counter", "ai2=counter")
    yield s
    s.stop()


def test_a_group_reads_every_card_started_by_software_with_its_skew(sim2):
    with dq4410.open_group([0, 1]) as group:
        group.ai.configure(channels=[2, 0], rate=5000)
        codes = group.ai.read(2000, raw=True)
        assert codes.shape == (4, 2000)
        assert group.ai.rows == [(0, 2), (0, 0), (1, 2), (1, 0)]
        for zero, two in ((1, 0), (3, 2)):  # each card's channel 0 and its channel 2 (1024 above)
            assert counter_faults(codes[[zero]]) == []
            assert ((codes[two] - codes[zero]) % 8192 == 1024).all()
        assert group.ai.alignment == "software start"
        starts = [sim2.state(c)["clock_started_us"] for c in (0, 1)]
        actual = (starts[1] - starts[0]) * 1e-6
        assert group.ai.start_skew[0] == 0
        assert abs(actual - group.ai.start_skew[1]) < 5e-3 + group.ai.start_skew_uncertainty
        with group.ai.stream(512, raw=True, order="scans") as blocks:
            first = next(blocks)
            second = next(blocks)
        assert first.shape == (512, 4)
        assert counter_faults(np.hstack([first[:, 1], second[:, 1]])[None, :]) == []
        assert not sim2.state(0)["running"] and not sim2.state(1)["running"]


def test_a_shared_trigger_starts_the_group_on_one_scan(sim2):
    for card in ("0", "1"):
        sim2.simctl("set", card, "trigger=shared")
    with dq4410.open_group([0, 1]) as group:
        group.ai.configure(channels=range(2), rate=5000, trigger="rising")
        got = []
        reader = threading.Thread(target=lambda: got.append(group.ai.read(1000, raw=True)))
        reader.start()
        deadline = time.monotonic() + 20
        while not all(sim2.state(c)["trigger_waiting"] for c in (0, 1)):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        time.sleep(0.2)
        assert reader.is_alive(), "the group waits for the line"
        sim2.simctl("set", "1", "shared_trigger=1")
        reader.join(30)
        assert got and got[0].shape == (4, 1000)
        assert group.ai.alignment == "external trigger" and group.ai.start_skew == {0: 0.0, 1: 0.0}
    starts = [sim2.state(c)["clock_started_us"] for c in (0, 1)]
    assert starts[0] is not None and starts[0] == starts[1]


def test_a_failing_card_stops_the_group_with_its_message(sim2):
    with dq4410.open_group([0, 1]) as group:
        group.ai.configure(channels=0, rate=5000)
        with group.ai.stream(500, timeout=2.0) as blocks:
            next(blocks)
            sim2.simctl("fault", "1", "2", "stall")
            with pytest.raises(dq4410.Error, match="card 1 of the group"):
                for _ in range(50):
                    next(blocks)
        assert not sim2.state(0)["running"], "the other card was stopped too"


def test_a_group_names_the_card_it_cannot_open(sim2):
    with pytest.raises(dq4410.NoDeviceError, match="card 4 of the group"):
        dq4410.open_group([0, 4])
    with pytest.raises(dq4410.ArgumentError):
        dq4410.open_group([1, 1])
    with dq4410.open_group([1]) as group:
        with pytest.raises(dq4410.ArgumentError):
            group.ai.configure(channels=0)  # no rate
