"""Analog output into analog input, digital output into digital input."""

import numpy as np
import pytest

import dq4410


@pytest.mark.parametrize("volts", [3.3, -4.0, 0.0])
def test_ao_feeds_ai(sim, volts):
    sim.simctl("set", "0", "ai0=ao1")
    with dq4410.open(0) as card:
        card.ao[1].write(volts)
        card.ai.configure(channels=0, range="±5V")
        measured = card.ai.read(256)
    # 12-bit output over 20 V and 13-bit input over 10 V: a few millivolts.
    assert abs(measured.mean() - volts) < 0.01


def test_ao_waveform_ends_on_its_last_value(sim):
    sim.simctl("set", "0", "ai3=ao2")
    with dq4410.open(0) as card:
        card.ao[2].configure(0.0, 5.0)
        card.ao[2].write(np.linspace(0.0, 4.0, 20))
        card.ai.configure(channels=3, range="0-10V")
        assert abs(card.ai.read(256).mean() - 4.0) < 0.01


@pytest.mark.parametrize("mask", [0x0000, 0x00A5, 0xFFFF, 0x8001])
def test_dio_loopback(sim, mask):
    sim.simctl("set", "0", "di=loopback")
    with dq4410.open(0) as card:
        card.dio.write(mask)
        assert card.dio.read() == mask


def test_dio_write_takes_line_values(sim):
    sim.simctl("set", "0", "di=loopback")
    with dq4410.open(0) as card:
        card.dio.write([1, 0, 1, 1])  # lines 4..15 low
        assert card.dio.read() == 0b1101
