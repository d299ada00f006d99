"""Analog input through the package: single-shot and timed reads, streams."""

import numpy as np
import pytest

import dq4410
from dq4410_sim import counter_faults


def assert_counter(codes):
    assert counter_faults(codes) == []


def set_counter(sim, channels):
    sim.simctl("set", "0", *[f"ai{c}=counter" for c in channels])


@pytest.mark.parametrize("rate", [None, 10_000])
def test_read_returns_channels_by_scans_with_no_gap(sim, rate):
    set_counter(sim, range(2, 6))
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(2, 6), range="±10V", rate=rate)
        codes = card.ai.read(1000, raw=True)
        assert codes.shape == (4, 1000) and codes.dtype == np.uint32
        assert_counter(codes)


def test_stream_blocks_join_without_loss(sim):
    set_counter(sim, range(4))
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(4), rate=20_000)
        blocks = []
        for block in card.ai.stream(1024, raw=True):
            assert block.shape == (4, 1024)
            blocks.append(block)
            if len(blocks) == 30:
                break
        assert sim.state()["running"] is False  # leaving the loop stopped the card
    assert_counter(np.concatenate(blocks, axis=1))


def test_volts_are_the_library_conversion(sim):
    sim.simctl("set", "0", "ai0=dc:2.5", "ai1=dc:-7.25")
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(2), range="±10V", rate=5_000)
        volts = card.ai.read(300)
        codes = card.ai.read(300, raw=True)
    assert volts.shape == (2, 300) and volts.dtype == np.float64
    # Bit for bit what the library's formula gives for the codes of the dc levels.
    np.testing.assert_array_equal(volts, codes * 20.0 / 8191.0 - 10.0)
    assert abs(volts[0].mean() - 2.5) < 0.003 and abs(volts[1].mean() + 7.25) < 0.003


@pytest.mark.parametrize("label,code,expected", [
    ("±5V", 0, [-5.0, 5.0]), ("±10V", 1, [-10.0, 10.0]), ("±2.5V", 2, [-2.5, 2.5]),
    ("0-10V", 3, [0.0, 10.0])])
def test_to_volts_uses_every_range(label, code, expected):
    assert dq4410.AI_RANGES[label] == code
    np.testing.assert_array_equal(dq4410.to_volts([0, 8191, 0xFFFF, 0x2000], code),
                                  expected + [expected[1], expected[0]])


def test_to_volts_of_nothing_still_checks_the_range():
    assert dq4410.to_volts(np.zeros((0, 4), dtype=np.uint32), 1).shape == (0, 4)
    with pytest.raises(dq4410.Error) as e:
        dq4410.to_volts([], 4)
    assert e.value.code == -20027


def test_stream_without_rate_is_refused(sim):
    with dq4410.open(0) as card:
        card.ai.configure(channels=0)
        with pytest.raises(ValueError):
            next(card.ai.stream(256))


def test_a_stream_of_a_closed_card_leaves_the_next_card_alone(sim):
    # Handles are descriptors: the card opened after a close usually gets the
    # same number. A stream of the closed card must neither read from nor stop
    # the run of the new one.
    set_counter(sim, range(2))
    card = dq4410.open(0)
    card.ai.configure(channels=range(2), rate=10_000)
    old = card.ai.stream(256, raw=True)
    next(old)
    card.close()
    with dq4410.open(0) as again:
        again.ai.configure(channels=range(2), rate=10_000)
        new = again.ai.stream(256, raw=True)
        blocks = [next(new)]
        with pytest.raises(ValueError):
            next(old)  # the old card is closed: nothing to read
        old.close()
        blocks += [next(new) for _ in range(4)]
        assert sim.state()["running"] is True
        new.close()
    assert_counter(np.concatenate(blocks, axis=1))
