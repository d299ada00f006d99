"""Arguments are checked before anything reaches the card: a clear
dq4410.Error (or TypeError for a plainly wrong type), never a silent
wrap-around, clamp or bare KeyError."""

import math

import pytest

import dq4410


def packets(sim):
    return sim.state()["packets"]


@pytest.mark.parametrize("index,kind", [(2**32, dq4410.NoDeviceError), (2**40, dq4410.NoDeviceError),
                                        (-1, dq4410.NoDeviceError), ("0", TypeError), (0.0, TypeError)])
def test_open_takes_only_a_card_index(sim, index, kind):
    with pytest.raises(kind) as e:
        dq4410.open(index)
    if kind is dq4410.NoDeviceError:
        assert e.value.code == -20001 and str(index) in str(e.value)
    assert sim.state()["sessions"] == 0


@pytest.mark.parametrize("setup,call,kind,code", [
    (None, lambda c: c.ai.configure(channels=[2**32]), dq4410.ArgumentError, -20023),
    (None, lambda c: c.ai.configure(channels=[16]), dq4410.ArgumentError, -20023),
    (None, lambda c: c.ai.configure(channels=[1, 3, 1]), dq4410.ArgumentError, -20023),
    (None, lambda c: c.ai.configure(channels="0-3"), TypeError, None),
    (None, lambda c: c.ai.configure(range="bogus"), dq4410.ArgumentError, -20027),
    (None, lambda c: c.ai.configure(range=7), dq4410.ArgumentError, -20027),
    (None, lambda c: c.ai.configure(range=None), TypeError, None),
    (None, lambda c: c.ai.configure(rate=math.nan), dq4410.ArgumentError, -20026),
    (None, lambda c: c.ai.configure(rate=math.inf), dq4410.ArgumentError, -20026),
    (None, lambda c: c.ai.configure(rate=0), dq4410.ArgumentError, -20026),
    (None, lambda c: c.ai.configure(rate=1e-3), dq4410.ArgumentError, -20026),
    (None, lambda c: c.ai.configure(rate="fast"), TypeError, None),
    (None, lambda c: c.ai.configure(terminal="both"), dq4410.ArgumentError, -20034),
    (None, lambda c: c.ai.configure(trigger="sideways"), dq4410.ArgumentError, -20029),
    (None, lambda c: c.dio.write("0x00A5"), TypeError, None),
    (None, lambda c: c.dio.write(0x10000), dq4410.ArgumentError, -20022),
    (None, lambda c: c.dio.write([1] * 17), dq4410.ArgumentError, -20022),
    (lambda c: c.ao[1].configure(), lambda c: c.ao[1].write(12), dq4410.ArgumentError, -20022),
    (lambda c: c.ao[1].configure(), lambda c: c.ao[1].write([1.0, math.nan]), dq4410.ArgumentError, -20022),
    (lambda c: c.ao[2].configure(0, 5), lambda c: c.ao[2].write(-1), dq4410.ArgumentError, -20022),
    (lambda c: c.ai.configure(channels=0), lambda c: c.ai.read(0), dq4410.ArgumentError, -20022),
    (lambda c: c.ai.configure(channels=range(2)), lambda c: c.ai.read(2**31), dq4410.ArgumentError, -20022),
    (lambda c: c.ai.configure(channels=0, rate=1000), lambda c: c.ai.stream(2**40), dq4410.ArgumentError, -20040),
    (lambda c: c.ai.configure(channels=range(16), rate=1000), lambda c: c.ai.stream(2**20 + 1),
     dq4410.ArgumentError, -20040),
    (lambda c: c.ai.configure(channels=0, rate=1000), lambda c: c.ai.stream(256, buffer_seconds=-1),
     dq4410.ArgumentError, -20022),
    (lambda c: c.ai.configure(channels=0, rate=1000), lambda c: c.ai.stream(256, buffer_seconds=0),
     dq4410.ArgumentError, -20022),
    (lambda c: c.ai.configure(channels=0, rate=1000), lambda c: c.ai.stream(256, buffer_seconds=math.nan),
     dq4410.ArgumentError, -20022),
    (lambda c: c.ai.configure(channels=0, rate=1000), lambda c: c.ai.stream(256, buffer_seconds=math.inf),
     dq4410.ArgumentError, -20022),
    (lambda c: c.ai.configure(channels=0, rate=100_000), lambda c: c.ai.stream(256, buffer_seconds=1e6),
     dq4410.ArgumentError, -20040),
    (lambda c: c.ai.configure(channels=0, rate=1000), lambda c: c.ai.stream(256, buffer_seconds="2"),
     TypeError, None),
    (None, lambda c: c.ao[5], dq4410.ChannelError, -20023),
    (None, lambda c: c.ao[-5], dq4410.ChannelError, -20023),
    (None, lambda c: c.ao[2**64], dq4410.ChannelError, -20023),
])
def test_bad_arguments_never_reach_the_card(sim, setup, call, kind, code):
    with dq4410.open(0) as card:
        if setup:
            setup(card)
        before = packets(sim)
        with pytest.raises(kind) as e:
            call(card)
        assert packets(sim) == before, "something reached the card"
    if code is not None:
        assert e.value.code == code
        assert str(e.value).startswith(f"{dq4410.english_text(code)} ({code}): ")


def test_ao_write_beyond_its_range_is_refused_not_clamped(sim):
    sim.simctl("set", "0", "ai0=ao1")
    with dq4410.open(0) as card:
        card.ao[1].write(2.0)
        with pytest.raises(dq4410.ArgumentError) as e:
            card.ao[1].write(12)
        assert "12 V" in str(e.value) and "-10..10 V" in str(e.value)
        card.ai.configure(channels=0)
        assert abs(card.ai.read(256).mean() - 2.0) < 0.01  # the output kept its value


@pytest.mark.parametrize("written,code", [
    (10, 1), (10.0, 1), ("10", 1), ("10V", 1), ("±10V", 1), ("± 10 V", 1), ("+-10V", 1), ("-10..10V", 1),
    (5, 0), ("5V", 0), ("±5V", 0), (2.5, 2), ("±2.5V", 2), ("2.5v", 2),
    ("0-10V", 3), ("0..10V", 3), ("0:10", 3)])
def test_ranges_written_every_way_mean_the_same(sim, written, code):
    with dq4410.open(0) as card:
        card.ai.configure(channels=0, range=written)
        assert card.ai.range_code == code


@pytest.mark.parametrize("channels,rate,expected", [
    (range(16), 15_000, 40e6 / 166 / 16),   # 240 000 in all: the divider 166.67 becomes 166
    (range(4), 10_000, 10_000.0),
    (range(16), None, 15_625.0),            # the default clock, capped at 250 000 in all
    (range(2), None, 20_000.0)])
def test_rate_is_what_the_card_runs(sim, channels, rate, expected):
    sim.simctl("set", "0", *[f"ai{c}=counter" for c in channels])
    with dq4410.open(0) as card:
        card.ai.configure(channels=channels, rate=rate)
        assert card.ai.rate == pytest.approx(expected, rel=1e-12)
        card.ai.read(10, raw=True)
        assert sim.state()["rate"] == pytest.approx(expected * len(channels), rel=1e-9)


def test_a_missing_output_is_an_index_error_too(sim):
    with dq4410.open(0) as card:
        with pytest.raises(IndexError) as e:
            card.ao[4]
        assert isinstance(e.value, dq4410.ArgumentError) and "AO 0..3" in str(e.value)
        assert [ao.channel for ao in card.ao] == [0, 1, 2, 3] and card.ao[-1].channel == 3
        assert len(card.ao[1:3]) == 2
