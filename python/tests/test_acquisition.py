"""Analog input through the package: single-shot and timed reads, streams."""

import threading
import time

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


@pytest.mark.parametrize("rate", [None, 1000])
def test_read_orders(sim, rate):
    set_counter(sim, range(3))
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(3), rate=rate)
        assert card.ai.read(500, raw=True).shape == (3, 500)
        by_scan = card.ai.read(500, raw=True, order="scans")
        assert by_scan.shape == (500, 3) and by_scan.flags.c_contiguous
        assert_counter(by_scan.T)
        assert card.ai.read(5, order="scans").shape == (5, 3)
        with pytest.raises(ValueError):
            card.ai.read(5, order="rows")


def test_read_at_a_slow_rate_waits_as_long_as_the_card_needs(sim):
    """16 channels at 20 Hz: 512 settling samples (1.6 s) and a whole block of
    256 scans (12.8 s) come before the first scan: more than a fixed 10 s."""
    set_counter(sim, range(16))
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(16), rate=20)
        started = time.monotonic()
        codes = card.ai.read(1, raw=True)
        assert codes.shape == (16, 1)
        assert time.monotonic() - started > 14.0


def test_stream_is_a_context_manager(sim):
    set_counter(sim, range(2))
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(2), rate=10_000)
        with card.ai.stream(512, raw=True) as stream:
            blocks = [next(stream) for _ in range(4)]
            assert sim.state()["running"] is True
        assert sim.state()["running"] is False
        with pytest.raises(StopIteration):
            next(stream)
        assert_counter(np.concatenate(blocks, axis=1))
        by_scan = card.ai.stream(256, raw=True, order="scans")
        assert next(by_scan).shape == (256, 2)
        by_scan.close()


def test_stream_closed_from_another_thread_ends_a_waiting_read(sim):
    sim.simctl("set", "0", "trigger=0")
    with dq4410.open(0) as card:
        card.ai.configure(channels=0, rate=1000, trigger="rising")  # the edge never comes
        stream = card.ai.stream(256)
        ended = []

        def consume():
            ended.append([block for block in stream])

        reader = threading.Thread(target=consume)
        reader.start()
        time.sleep(1.0)
        assert reader.is_alive()
        stream.close()
        reader.join(20)
        assert not reader.is_alive() and ended == [[]]


@pytest.mark.parametrize("trigger,idle,fire,rate", [
    ("rising", 0x0000, 0x0008, None), ("falling", 0x0008, 0x0000, 5000),
    ("high", 0x0000, 0x0008, 5000), ("low", 0x0008, 0x0000, None)])
def test_external_trigger(sim, trigger, idle, fire, rate):
    """The trigger line follows digital output 3: the read waits until the
    output gives the edge or level asked for."""
    sim.simctl("set", "0", "trigger=do3", "ai0=counter")
    with dq4410.open(0) as card:
        card.dio.write(idle)
        card.ai.configure(channels=0, rate=rate, trigger=trigger)
        assert card.ai.trigger == trigger and f"trigger={trigger!r}" in repr(card.ai)
        got = []
        reader = threading.Thread(target=lambda: got.append(card.ai.read(300, raw=True)))
        reader.start()
        time.sleep(1.5)
        assert reader.is_alive(), "the read did not wait for the trigger"
        assert sim.state()["trigger_mode"] == trigger
        card.dio.write(fire)
        reader.join(30)
        assert not reader.is_alive() and got[0].shape == (1, 300)
        assert_counter(got[0])


def test_repr_of_a_configuration(sim):
    with dq4410.open(0) as card:
        assert "Card 0 (open)" in repr(card) and "not configured" in repr(card.ai)
        card.ai.configure(channels=range(4), range=5, rate=10_000)
        text = repr(card.ai)
        assert "channels=range(0, 4)" in text and "'±5V'" in text and "rate=10000" in text
        assert "runs at 10000 samples/s per channel" in text
        card.ao[2].configure(0, 5)
        assert repr(card.ao[2]) == "AnalogOutput(channel=2, 0..5 V)"
    assert "(closed)" in repr(card)
