"""The package's copy of the card model (_card_model.py) against the one the
library, the simulated card, Morvik and dq4410 use (wire/card_model.h, as
card_constants prints it), and every input range of it through each place
of the package that takes one: configure()'s parsing, to_volts, the labels
of repr() and recordings, Card.info and the message for a range it lacks."""

import json
import os
import subprocess

import numpy as np
import pytest

import dq4410
from dq4410 import _card_model, card as card_module


def test_the_copy_is_the_card_model_of_the_cpp_side():
    out = subprocess.run([os.environ["DQ4410_CARD_CONSTANTS"]], capture_output=True, text=True, timeout=60,
                         check=True).stdout
    CPP = json.loads(out)
    m = _card_model
    assert {k: CPP[k] for k in ("model", "ai_channels", "ai_code_bits", "base_clock_hz", "max_aggregate_rate",
                                "fifo_samples", "ao_channels", "ao_code_bits", "digital_inputs",
                                "digital_outputs")} == {
        "model": m.MODEL, "ai_channels": m.AI_CHANNELS, "ai_code_bits": m.AI_CODE_BITS,
        "base_clock_hz": m.BASE_CLOCK, "max_aggregate_rate": m.MAX_AGGREGATE_RATE,
        "fifo_samples": m.FIFO_SAMPLES, "ao_channels": m.AO_CHANNELS, "ao_code_bits": m.AO_CODE_BITS,
        "digital_inputs": m.DIGITAL_INPUTS, "digital_outputs": m.DIGITAL_OUTPUTS}
    assert [(r["code"], r["min_volts"], r["max_volts"], r["short_label"]) for r in CPP["ai_ranges"]] == [
        tuple(r) for r in m.AI_RANGE_TABLE]
    assert {r["code"]: (r["min_volts"], r["max_volts"]) for r in CPP["ao_ranges"]} == m.AO_RANGE_VOLTS


def spellings(r):
    """Ways of writing range r that configure() takes, made from its volts."""
    lo, hi = f"{r.min_volts:g}", f"{r.max_volts:g}"
    out = [r.label, f"{lo}..{hi}V", f"{lo}:{hi}"]
    if r.symmetric:
        out += [r.max_volts, f"{hi}V", f"±{hi}V", f"+-{hi}V", f"± {hi} V"]
    if r.from_zero:
        out += [f"0-{hi}V"]
    return out


@pytest.mark.parametrize("r", _card_model.AI_RANGE_TABLE, ids=lambda r: r.label)
def test_every_range_through_every_user(r):
    for written in spellings(r):
        assert card_module._range_code(written) == r.code, written
    assert dq4410.AI_RANGES[r.label] == r.code
    assert card_module.RANGE_LABELS[r.code] == r.label
    np.testing.assert_array_equal(dq4410.to_volts([0, 8191], r.code), [r.min_volts, r.max_volts])
    # The message for a range the card lacks names every one it has.
    with pytest.raises(dq4410.ArgumentError) as e:
        card_module._range_code("7.5V")
    assert r.label in str(e.value)


def test_a_range_past_the_table_is_refused_everywhere():
    past = len(_card_model.AI_RANGE_TABLE)
    assert past not in card_module.RANGE_LABELS
    with pytest.raises(dq4410.Error) as e:
        dq4410.to_volts([0], past)
    assert e.value.code == -20027


def test_info_shows_the_card_model(sim):
    with dq4410.open(0) as card:
        info = card.info
    assert [(r["code"], r["min_volts"], r["max_volts"]) for r in info["ai"]["ranges"]] == [
        (r.code, r.min_volts, r.max_volts) for r in _card_model.AI_RANGE_TABLE]
    assert info["ai"]["channels"] == _card_model.AI_CHANNELS
    assert info["ai"]["fifo_samples"] == _card_model.FIFO_SAMPLES  # the simulated card's is the model's
