"""Every non-zero status becomes dq4410.Error with the library's code and text."""

import os
import pickle
import re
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
    assert isinstance(e.value, dq4410.NoDeviceError)
    assert e.value.text == "没有设备板卡"  # the library's own text stays at hand
    assert str(e.value) == "no such card (-20001): card 3"


@pytest.mark.parametrize("call,code,kind", [
    (lambda card: card.ai.configure(channels=range(0, 4), range=4), -20027, dq4410.ArgumentError),
    (lambda card: card.ai.configure(channels=range(0, 4), terminal=2), -20034, dq4410.ArgumentError),
    (lambda card: card.ai.configure(channels=range(14, 17)), -20023, dq4410.ArgumentError),
    (lambda card: card.ai.read(10), -20036, dq4410.StateError),
    (lambda card: card.ao[0].configure(0.0, 11.0), -20050, dq4410.ArgumentError),
    (lambda card: card.ao[0].configure(3.0, 3.0), -20051, dq4410.ArgumentError),
])
def test_library_codes(sim, call, code, kind):
    with dq4410.open(0) as card:
        with pytest.raises(dq4410.Error) as e:
            call(card)
    assert e.value.code == code and type(e.value) is kind
    assert e.value.text == dq4410.error_text(code)
    assert str(e.value).startswith(f"{dq4410.english_text(code)} ({code})")


def header_codes():
    header = os.path.join(os.path.dirname(__file__), "..", "..", "driver", "include", "dq4410.h")
    return [int(m) for m in re.findall(r"#define DQ4410_(?:ERR|WARN)_\w+\s+\(?(-?\d+)\)?", open(header).read())]


def test_every_status_code_has_an_english_text_and_a_kind():
    codes = header_codes()
    assert len(codes) > 70
    for code in codes:
        assert code in dq4410.MESSAGES and dq4410.MESSAGES[code].isascii(), code
        e = dq4410.error_for(code, text="")
        assert isinstance(e, dq4410.Error) and str(e).startswith(dq4410.MESSAGES[code])


@pytest.mark.parametrize("code,kind,builtin", [
    (-20019, dq4410.TimeoutError, None), (-20045, dq4410.OverflowError, None),
    (-20015, dq4410.DeviceGoneError, None), (-20026, dq4410.ArgumentError, ValueError),
    (-20035, dq4410.ClaimedError, None), (-20053, dq4410.ClaimedError, None),
    (-20033, dq4410.StateError, None), (-20063, dq4410.FileTypeError, ValueError)])
def test_exception_kinds(code, kind, builtin):
    e = dq4410.error_for(code, "detail")
    assert type(e) is kind and isinstance(e, dq4410.Error)
    if builtin:
        assert isinstance(e, builtin)
    assert not isinstance(e, TimeoutError)  # a future's result() would pass it off as its own time-out
    assert str(e) == f"{dq4410.MESSAGES[code]} ({code}): detail"
    assert e.text == dq4410.error_text(code)
    copy = pickle.loads(pickle.dumps(e))
    assert type(copy) is kind and (copy.code, copy.text, str(copy)) == (e.code, e.text, str(e))


@pytest.mark.parametrize("channels,rate,limit", [
    (range(16), 15_626, "at most 250 000 samples/s in all: 15 625 Hz for 16 channels"),
    (range(3), 90_000, "at most 250 000 samples/s in all: 83 333.3 Hz for 3 channels"),
    (0, 250_001, "at most 250 000 samples/s in all: 250 000 Hz for 1 channel")])
def test_a_rate_above_the_card_names_the_limit(sim, channels, rate, limit):
    with dq4410.open(0) as card:
        with pytest.raises(dq4410.ArgumentError) as e:
            card.ai.configure(channels=channels, rate=rate)
    assert e.value.code == -20026 and limit in str(e.value)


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
