"""card.info (what the card is) and card.ao[n].play (host-paced output)."""

import math
import os
import time

import numpy as np
import pytest

import dq4410


def dac_codes(sim, channel):
    """The data codes the card received on AO `channel`, in order (packet log)."""
    codes = []
    for line in sim.simctl("packets", "0").splitlines():
        pipe, _, data = line.partition(" ")
        if pipe != "1" or not data.startswith("01"):
            continue
        word = int.from_bytes(bytes.fromhex(data[2:10]), "little")
        if word >> 19 == 0 and (word >> 16) & 7 == channel:
            codes.append(((word & 0xFFFF) >> 4) & 0xFFF)
    return codes


def code_5v(volts):
    return int((volts + 5.0) * 409.5)


def test_info_matches_the_card(sim):
    with dq4410.open(0) as card:
        info = card.info
        assert info["backend"] == "sim" and info["served"] is False
        assert info["node"] == os.path.join(sim.dir, "card0") and info["usb_path"] is None
        assert info["phy_id"] == 0
        assert [(r["min_volts"], r["max_volts"]) for r in info["ai"]["ranges"]] == [
            (-5, 5), (-10, 10), (-2.5, 2.5), (0, 10)]
        assert info["ai"]["max_rate"][15] == {"channels": 16, "max_rate_per_channel": 15625}
        assert info["ai"]["fifo_samples"] == 65536
        assert info["ao"]["paced_limit"] == 20000 and len(info["ao"]["ranges"]) == 6
        assert info["dio"] == {"inputs": 16, "outputs": 16}
        assert info["ai"]["holder"] is None and info["ao"]["holders"] == [None] * 4
        card.ao[1].configure()
        card.ai.configure(channels=0)
        info = card.info
        assert info["ao"]["holders"][1]["pid"] == os.getpid()
        assert info["ai"]["holder"]["pid"] == os.getpid()
        assert [h is None for h in info["ao"]["holders"]] == [True, False, True, True]


def test_play_reaches_the_card_at_its_rate(sim):
    sine = 2.0 * np.sin(2 * np.pi * np.arange(20) / 20)
    with dq4410.open(0) as card:
        card.ao[2].configure(-5.0, 5.0)
        sim.simctl("clear", "0")
        start = time.monotonic()
        playback = card.ao[2].play(sine, rate=1000, repeat=10)
        took = time.monotonic() - start
        report = playback.report()
    assert took >= 0.199
    assert dac_codes(sim, 2) == [code_5v(v) for v in sine] * 10
    assert report["written"] == 200 and report["refused"] == 0 and report["running"] is False
    assert abs(report["achieved_rate"] - 1000) < 100
    assert 0 < report["p99_late"] <= report["worst_late"]


def test_two_channels_play_at_once_and_stop(sim):
    with dq4410.open(0) as card:
        card.ao[0].configure(-5.0, 5.0)
        card.ao[3].configure(-5.0, 5.0)
        sim.simctl("clear", "0")
        endless = card.ao[0].play([1.0, -1.0], rate=500, repeat=0, wait=False)
        with card.ao[3].play([0.5], rate=1000, seconds=0.3, wait=False) as short:
            assert short.wait(10)
        assert endless.running
        time.sleep(0.1)
        endless.stop()
        assert not endless.running
        written = endless.report()["written"]
        # The channel takes plain writes again.
        card.ao[0].write(2.0)
    assert dac_codes(sim, 3) == [code_5v(0.5)] * 300
    got = dac_codes(sim, 0)
    assert got[:written] == [code_5v(1.0), code_5v(-1.0)] * (written // 2) + [code_5v(1.0)] * (written % 2)
    assert got[written:] == [code_5v(2.0)]


@pytest.mark.parametrize("kwargs,words", [
    ({"samples": [1.0], "rate": 25000}, "at most 20000 samples/s"),
    ({"samples": [1.0], "rate": 0}, "positive"),
    ({"samples": [1.0], "rate": math.nan}, "positive"),
    ({"samples": [6.0], "rate": 100}, "outside its range"),
    ({"samples": [], "rate": 100}, "no samples"),
    ({"samples": [1.0], "rate": 100, "repeat": 2, "seconds": 1}, "not both"),
])
def test_play_refuses_before_anything_is_sent(sim, kwargs, words):
    with dq4410.open(0) as card:
        card.ao[1].configure(-5.0, 5.0)
        sim.simctl("clear", "0")
        with pytest.raises(dq4410.ArgumentError) as e:
            card.ao[1].play(**kwargs)
        assert words in str(e.value)
    assert dac_codes(sim, 1) == []
