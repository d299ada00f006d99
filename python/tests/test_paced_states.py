"""Paced output in any order: endless and finite runs on two channels, stops,
plain writes and set-ups between them (a Hypothesis state machine against a
private simulated card). The model knows which channel plays at what rate;
every call must answer as the model says, and the library's report must
agree with it after every step."""

import os
import sys

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
from dq4410_sim import Simulator  # noqa: E402

import dq4410  # noqa: E402

LIMIT = 20000.0  # the socket path
CHANNELS = st.sampled_from([0, 1])
RATES = st.sampled_from([200.0, 1000.0, 5000.0, 12000.0])
AO_RUNNING, FREQUENCY, TIMEOUT = -20052, -20026, -20019


class PacedOutput(RuleBasedStateMachine):
    @initialize()
    def start(self):
        self.sim = Simulator(cards=1)
        self.card = dq4410.open(0)
        for ch in (0, 1):
            self.card.ao[ch].configure(-5.0, 5.0)
        self.playing = {0: None, 1: None}  # rate of an endless run
        self.written = {0: 0, 1: 0}

    def teardown(self):
        if hasattr(self, "card"):
            self.card.close()
            self.sim.stop()

    def expect(self, code, call):
        try:
            call()
        except dq4410.Error as e:
            assert e.code == code, (code, e.code, str(e))
            return
        assert code == 0, f"answered 0 where {code} was due"

    def others(self, ch):
        return sum(r for c, r in self.playing.items() if c != ch and r)

    def code_for_play(self, ch, rate):
        if self.playing[ch]:
            return AO_RUNNING
        return FREQUENCY if self.others(ch) + rate > LIMIT else 0

    @rule(ch=CHANNELS, rate=RATES)
    def play_endless(self, ch, rate):
        code = self.code_for_play(ch, rate)
        self.expect(code, lambda: self.card.ao[ch].play([1.0, -1.0, 0.5], rate, repeat=0, wait=False))
        if code == 0:
            self.playing[ch] = rate
            self.written[ch] = 0

    @rule(ch=CHANNELS, rate=RATES, total=st.integers(1, 40))
    def play_and_wait(self, ch, rate, total):
        code = self.code_for_play(ch, rate)
        box = {}
        self.expect(code, lambda: box.setdefault("p", self.card.ao[ch].play([2.0], rate, seconds=total / rate)))
        if code == 0:
            r = box["p"].report()
            assert r["written"] == total and not r["running"] and r["refused"] == 0, r
            assert 0 <= r["p99_late"] <= r["worst_late"]

    @rule(ch=CHANNELS)
    def stop(self, ch):
        dq4410._library.api().AO_Stop(self.card.handle, ch, 0)
        if self.playing[ch]:
            self.playing[ch] = None
            r = self.report(ch)
            assert not r["running"]
            self.written[ch] = r["written"]

    @rule(ch=CHANNELS, volts=st.sampled_from([-4.0, 0.0, 3.0]))
    def write(self, ch, volts):
        # A plain write waits for a run that goes on: with a short time-out it
        # gives up and leaves the run going. On a free channel it is done as
        # soon as the card confirms it, which a loaded machine may take longer
        # than the short time-out to see; it gets time enough for that.
        if self.playing[ch]:
            self.expect(TIMEOUT, lambda: self.card.ao[ch].write(volts, timeout=0.05))
        else:
            self.expect(0, lambda: self.card.ao[ch].write(volts, timeout=2.0))

    @precondition(lambda self: any(self.playing.values()))
    @rule(ch=CHANNELS)
    def configure(self, ch):
        self.expect(AO_RUNNING if self.playing[ch] else 0, lambda: self.card.ao[ch].configure(-5.0, 5.0))

    def report(self, ch):
        return dq4410._paced.Playback(self.card, ch, 0).report()

    @invariant()
    def the_report_agrees(self):
        if not hasattr(self, "card"):
            return
        for ch in (0, 1):
            r = self.report(ch)
            if self.playing[ch]:
                assert r["running"] and r["rate"] == self.playing[ch], (ch, r)
                assert r["written"] >= self.written[ch]
                self.written[ch] = r["written"]
            else:
                assert not r["running"], (ch, r)


PacedOutput.TestCase.settings = settings(
    max_examples=int(os.environ.get("DQ4410_PACED_EXAMPLES", "25")), stateful_step_count=20, deadline=None,
    database=None, suppress_health_check=list(HealthCheck))
test_paced_output_in_any_order = PacedOutput.TestCase

if __name__ == "__main__":
    pytest.main([__file__])
