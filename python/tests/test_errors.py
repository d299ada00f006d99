"""Every non-zero status becomes dq4410.Error with the library's code and text."""

import os
import subprocess
import sys

import numpy as np
import pytest

import dq4410


def test_no_such_card(sim):
    assert dq4410.device_count() == 1
    with pytest.raises(dq4410.Error) as e:
        dq4410.open(3)
    assert e.value.code == -20001
    assert e.value.text == "没有设备板卡"
    assert str(e.value) == "没有设备板卡 (-20001)"


@pytest.mark.parametrize("call,code", [
    (lambda card: card.ai.configure(channels=range(0, 4), range=4), -20027),
    (lambda card: card.ai.configure(channels=range(0, 4), terminal=2), -20034),
    (lambda card: card.ai.configure(channels=range(14, 17)), -20023),
    (lambda card: card.ai.read(10), -20036),
    (lambda card: card.ao[0].configure(0.0, 11.0), -20050),
    (lambda card: card.ao[0].configure(3.0, 3.0), -20051),
])
def test_library_codes(sim, call, code):
    with dq4410.open(0) as card:
        with pytest.raises(dq4410.Error) as e:
            call(card)
    assert e.value.code == code
    assert e.value.text == dq4410.error_text(code)


def test_bad_rate_is_the_library_frequency_error(sim):
    with dq4410.open(0) as card:
        card.ai.configure(channels=range(16), rate=15_626)
        with pytest.raises(dq4410.Error) as e:
            card.ai.read(10)
    assert e.value.code == -20026


def test_conversion_range_error():
    with pytest.raises(dq4410.Error) as e:
        dq4410.to_volts(np.zeros(4, dtype=np.uint32), 7)
    assert e.value.code == -20027


def test_analog_input_claimed_by_another_process(sim):
    here = os.path.dirname(os.path.abspath(__file__))
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, dq4410; c = dq4410.open(0); c.ai.configure(channels=0); "
         "print('held', flush=True); sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.path.join(here, "..")})
    try:
        assert holder.stdout.readline().strip() == "held"
        with dq4410.open(0) as card:
            with pytest.raises(dq4410.Error) as e:
                card.ai.configure(channels=0)
            assert e.value.code == -20035
    finally:
        holder.stdin.close()
        holder.wait(30)
    with dq4410.open(0) as card:  # the holder ended: free again
        card.ai.configure(channels=0)


def test_closed_card_refuses_calls(sim):
    card = dq4410.open(0)
    card.close()
    with pytest.raises(ValueError):
        card.dio.read()
