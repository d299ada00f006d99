"""Random sequences of calls on one simulated card, from two threads of this
process and from a second process, checked after every step. The card is
card 1 of the simulator: card 0 comes and goes, so the card under test is
opened as index 1 or index 0, and its claims must follow the card.

What must hold, whatever the order:
- no call hangs: each returns within actors.DEADLINE;
- nothing crashes: not this process, not the second one, not the simulator;
- every scan delivered of the counter signal (channel c: c × 512 + 1 per scan,
  mod 8192) follows the one before it, within a block and from block to block
  of one run, unless the call reported an error;
- claims: the analog input belongs to one process per card (the other gets
  -20035 until the owner closes the card, or its handle died with the card and
  a call on it failed), each AO channel likewise (-20053);
- on a healthy card (plugged, no fault, handle opened since the last plug)
  every call works; what the README promises for faults holds (a stalled
  command pipe: -20015; a stalled output pipe: -20019).

Each sequence starts from a running card (an open handle streaming the
counter); reads are the common step (an invariant reads a block after every
rule). Rules and how often they ran are printed at the end of the session.
test_random_walk runs the same rules as a seeded random walk, much deeper
than the shrinking search goes, and prints its seed (DQ4410_WALK_SEED
repeats a walk, DQ4410_WALK_STEPS sets its length).
"""

import contextlib
import functools
import os
import random
import time

import numpy as np
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import dq4410
from actors import PeerProcess, ThreadActor, wait
from dq4410_sim import Simulator, counter_faults
from report import DEPTHS, FAILURES, RULE_COUNTS, WALKS

# The card under test is card 1 of the simulator; card 0 is only plugged and
# unplugged, which moves the card under test between index 1 and index 0.
CARD = "1"
OTHER_CARD = "0"
AI_CLAIMED = -20035
AO_CLAIMED = -20053
BAD_HANDLE = -20002
CARD_GONE = -20015
TIMED_OUT = -20019
RUNNING = -20037
OVERFLOW = -20045
# A stream's buffer holds at least 2 s of its run (the package asks for that).
SURE_BUFFER_SECONDS = 1.5
BLOCK = 256
LONG_READ_SCANS = 200_000  # 10 s at the card's default clock

# Discrete choices: the Hypothesis rules draw from them, and so does the walk.
CHANNELS = [(0, 0), (0, 3), (2, 3)]
RATES = [2_000, 10_000, 30_000, None]  # None: single-shot reads at the card's default clock
VOLTS = [-10.0, -2.5, 0.0, 3.3, 9.99]
MASKS = [0x0000, 0x00A5, 0x5A5A, 0xFFFF]
SCANS = [1, 100, 700]



def counter_channels():
    return [f"ai{c}=counter" for c in range(8)]


class Process:
    """What one process holds of the card, as the model sees it. Claims are
    True, False or None (unknown: a call that failed for another reason may
    or may not have taken it)."""

    def __init__(self):
        self.open = False
        self.dead = False  # opened before the last unplug
        self.index = None  # the card's index when this process opened it
        self.ai = False
        self.ao = [False] * 4
        self.ai_rate = None
        self.ai_configured = False

    def closed(self):
        self.index = None
        self.open = self.dead = self.ai_configured = False
        self.ai = False
        self.ao = [False] * 4


def choice(values):
    return st.sampled_from(values)


# The rules, for the walk: name → (precondition or None, {argument: choices}).
WALK_RULES = {}


def step(pre=None, weight=1, **choices):
    """A rule of the machine: counted, drawn by Hypothesis from `choices`, and
    listed for the random walk, which draws it `weight` times as often as a
    rule of weight 1."""

    def wrap(fn):
        @functools.wraps(fn)
        def counted(self, **args):
            RULE_COUNTS[fn.__name__] += 1
            self.log.append(f"{fn.__name__}({', '.join(f'{k}={v!r}' for k, v in args.items())})")
            with self.noting_failure():
                return fn(self, **args)

        made = rule(**{k: choice(v) for k, v in choices.items()})(counted)
        if pre is not None:
            made = precondition(pre)(made)
        WALK_RULES[fn.__name__] = (pre, weight, choices)
        return made

    return wrap


class CardMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.log = []
        self.sim = None
        self.threads = [ThreadActor("thread-0"), ThreadActor("thread-1")]
        self.peer = PeerProcess()
        self.plugged = True
        self.other_plugged = True  # card 0, before the card under test
        self.faulted = False  # a pipe of the card stalls or fails
        self.a = Process()
        self.b = Process()
        self.card = None
        self.cards = []  # every card this process opened, closed at the end whatever happened
        self.stream = None
        self.last_read = 0.0  # when the stream was last read
        self.expected = None  # the next code of the stream's first channel
        self.reads = 0

    # ---------------------------------------------------------------- helpers

    @contextlib.contextmanager
    def noting_failure(self):
        """Keep the first failures with the steps that led to them: a card paced
        in real time does not always fail the same way twice, so Hypothesis
        may not show the original failure after shrinking."""
        try:
            yield
        except Exception as e:
            failure = (f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}\n    after: "
                       + "; ".join(self.log[-25:]))
            print("failure met: " + failure, flush=True)  # at once, for a long run watched with -s
            if len(FAILURES) < 3:
                FAILURES.append(failure)
            raise

    def on(self, thread, fn, what):
        return self.threads[thread].call(fn, what)

    def healthy(self, p):
        return self.plugged and not self.faulted and p.open and not p.dead

    def index(self):
        """The index that opens the card under test (none when it is unplugged)."""
        return 1 if self.other_plugged else 0

    def judge_claim(self, mine, other, outcome, refused, what):
        """The claim `mine` ("a" or "b") after a claiming call: checked against
        `other`, the other process's claim, when the card is healthy."""
        if self.healthy(self.a if mine == "a" else self.b):
            if other is True:
                assert outcome.code == refused, f"{what}: the other process holds it, expected {refused}, got {outcome}"
            elif other is False:
                assert outcome.ok, f"{what}: nobody else holds it, got {outcome}"
            else:
                assert outcome.ok or outcome.code == refused, f"{what}: {outcome}"
        if outcome.ok:
            return True
        return False if outcome.code == refused else None

    def check_block(self, codes, what):
        codes = np.asarray(codes)
        faults = counter_faults(codes)
        assert not faults, f"{what}: counter out of order: {faults}"
        if self.expected is not None and codes.shape[1]:
            assert int(codes[0, 0]) == self.expected, (
                f"{what}: block starts at {int(codes[0, 0])}, the run had reached {self.expected}")
        if codes.shape[1]:
            self.expected = (int(codes[0, -1]) + 1) % 8192
        self.reads += 1

    def end_stream(self, thread=0):
        stream, self.stream, self.expected = self.stream, None, None
        if stream is not None:
            outcome = self.on(thread, stream.close, "stop the stream")
            assert outcome.ok, f"stopping a stream: {outcome}"

    def read_stream(self, thread, what):
        """One block of the running stream; the stream ends at an error. An
        overflow is excused when the test left the stream unread for longer
        than its buffer is sure to last."""
        stream = self.stream
        unread = time.monotonic() - self.last_read
        outcome = self.on(thread, lambda: next(stream), what)
        self.last_read = time.monotonic()
        if outcome.ok:
            self.check_block(outcome.value, what)
        else:
            self.stream, self.expected = None, None
            if outcome.code == OVERFLOW and unread > SURE_BUFFER_SECONDS:
                RULE_COUNTS["(overflow after a slow step)"] += 1
                outcome.excused = True
        return outcome

    def open_a(self, thread):
        index = self.index()
        outcome = self.on(thread, lambda: dq4410.open(index), f"open {index}")
        if self.plugged:
            assert outcome.ok, f"open of a plugged card: {outcome}"
        else:
            assert not outcome.ok, f"open {index} with the card unplugged opened something"
        if outcome.ok:
            self.card = outcome.value
            self.cards.append(self.card)
            self.a = Process()
            self.a.open = True
            self.a.index = index
        return outcome

    def close_a(self, thread):
        self.end_stream(thread)
        card, self.card = self.card, None
        outcome = self.on(thread, card.close, "close")
        if self.healthy(self.a):
            assert outcome.ok, f"close: {outcome}"
        self.a.closed()  # the claims are free once the close has returned, whatever it answered

    def configure_a(self, thread, channels, rate):
        first, last = channels
        card = self.card
        outcome = self.on(thread, lambda: card.ai.configure(channels=range(first, last + 1), rate=rate),
                          f"AI configure {first}..{last} at {rate}")
        claim = self.judge_claim("a", self.b.ai, outcome, AI_CLAIMED, "AI claim of this process")
        self.a.ai = True if self.a.ai is True else claim
        self.a.ai_configured = outcome.ok
        self.a.ai_rate = rate
        return outcome

    def start_stream(self, thread):
        card = self.card
        self.stream = card.ai.stream(BLOCK, raw=True, timeout=BLOCK / self.a.ai_rate + 2.0)
        self.expected = None
        self.last_read = time.monotonic()
        outcome = self.read_stream(thread, "first block of a stream")
        if self.healthy(self.a):
            assert outcome.ok, f"starting a stream on a healthy card: {outcome}"
        return outcome

    # ------------------------------------------------------------ the start

    @initialize()
    def running_card(self):
        RULE_COUNTS["running_card"] += 1
        self.log.append("running_card()")
        with self.noting_failure():
            self.sim = Simulator(cards=2)
            self.sim.simctl("set", CARD, *counter_channels(), "di=loopback")
            self.open_a(0)
            outcome = self.configure_a(0, (0, 3), 10_000)
            assert outcome.ok, f"AI configure of a fresh card: {outcome}"
            assert self.start_stream(0).ok

    def teardown(self):
        # Everything is undone even after a failure, so that the next sequence
        # starts clean; the first problem met is raised at the end.
        problems = []
        DEPTHS.append((len(self.log), self.reads))

        def attempt(what, fn):
            try:
                fn()
            except Exception as e:
                problems.append(f"{what}: {e}")

        if self.stream is not None:
            attempt("stop the stream", lambda: self.end_stream(0))
        for card in self.cards:
            attempt("close", lambda c=card: self.on(0, c.close, "close at the end"))
        if self.b.open and self.peer.alive():
            attempt("second process: close", lambda: self.peer.call("close"))
        for t in self.threads:
            if not t.stop():
                problems.append(f"{t.name} still stuck in a call")
        if self.sim is not None and self.sim.process.poll() is not None:
            problems.append(f"the simulator ended (status {self.sim.process.returncode})")
        self.peer.stop()
        if self.sim is not None:
            self.sim.stop()
        assert not problems, "; ".join(problems)

    # ----------------------------------------------- checked after every step

    @invariant()
    def read_a_block(self):
        """Reads are the common step: one block after every rule."""
        if self.stream is not None:
            RULE_COUNTS["(read a block)"] += 1
            with self.noting_failure():
                outcome = self.read_stream(self.reads % 2, "stream read")
                if self.healthy(self.a):
                    assert outcome.ok or outcome.excused, f"stream read on a healthy card: {outcome}"

    @invariant()
    def nothing_crashed(self):
        assert self.sim is None or self.sim.process.poll() is None, "the simulator ended"
        assert self.peer.alive(), "the second process ended"

    # ---------------------------------------------------- this process's rules

    @step(pre=lambda self: self.card is not None, weight=4, thread=[0, 1], channels=CHANNELS, rate=RATES)
    def restart_acquisition(self, thread, channels, rate):
        self.end_stream(thread)
        outcome = self.configure_a(thread, channels, rate)
        if outcome.ok and rate is not None:
            self.start_stream(thread)

    @step(pre=lambda self: self.card is not None, channels=CHANNELS, rate=[2_000, 30_000])
    def configure_from_both_threads(self, channels, rate):
        """Both threads configure at once: they share this process's claim."""
        self.end_stream(0)
        first, last = channels
        card = self.card
        futures = [t.submit(lambda: card.ai.configure(channels=range(first, last + 1), rate=rate))
                   for t in self.threads]
        outcomes = [wait(f, f"AI configure from thread {i}") for i, f in enumerate(futures)]
        for outcome in outcomes:
            claim = self.judge_claim("a", self.b.ai, outcome, AI_CLAIMED, "AI claim from two threads")
            self.a.ai = True if self.a.ai is True else claim
        self.a.ai_configured = all(o.ok for o in outcomes)
        self.a.ai_rate = rate
        if self.a.ai_configured:
            self.start_stream(0)

    @step(pre=lambda self: self.stream is not None and self.healthy(self.a), thread=[0, 1], channels=CHANNELS)
    def configure_during_stream(self, thread, channels):
        """A new set-up while the stream runs is refused; the stream goes on."""
        first, last = channels
        card = self.card
        outcome = self.on(thread, lambda: card.ai.configure(channels=range(first, last + 1), rate=self.a.ai_rate),
                          "AI configure during a stream")
        assert outcome.code == RUNNING, f"AI configure during a stream: {outcome}"

    @step(pre=lambda self: self.stream is not None, thread=[0, 1])
    def stop_stream(self, thread):
        self.end_stream(thread)

    @step(pre=lambda self: self.card is not None and self.a.ai_configured, weight=3, thread=[0, 1], scans=SCANS)
    def read_once(self, thread, scans):
        card = self.card
        outcome = self.on(thread, lambda: card.ai.read(scans, raw=True, timeout=3.0), f"read {scans} scans")
        if self.stream is not None:
            # A second run on top of the streaming one is refused; the stream goes on.
            if self.healthy(self.a):
                assert outcome.code == RUNNING, f"read during a stream: {outcome}"
            else:
                assert not outcome.ok, f"read during a stream on a card that is gone: {outcome}"
            return
        if outcome.ok:
            codes = outcome.value
            assert codes.shape[1] == scans or not self.healthy(self.a), f"read {scans}: got {codes.shape}"
            self.expected = None
            self.check_block(codes, f"read {scans}")
            self.expected = None
        elif self.healthy(self.a):
            raise AssertionError(f"read {scans} scans on a healthy card: {outcome}")

    @step(pre=lambda self: self.card is not None, thread=[0, 1], channel=[0, 1, 2, 3], volts=VOLTS, samples=[1, 20])
    def ao_write(self, thread, channel, volts, samples):
        card = self.card
        values = np.linspace(0.0, volts, samples + 1)[1:]
        outcome = self.on(thread, lambda: card.ao[channel].write(values, timeout=2.0),
                          f"AO {channel} write {samples} ending at {volts}")
        self.judge_ao(channel, outcome, f"AO {channel} write")
        if outcome.ok and self.healthy(self.a):
            self.check_ao_output(channel, [volts])

    def judge_ao(self, channel, outcome, what):
        if not self.a.ao[channel]:
            self.a.ao[channel] = self.judge_claim("a", self.b.ao[channel], outcome, AO_CLAIMED, what)
        elif self.healthy(self.a):
            assert outcome.ok, f"{what} on a claimed channel: {outcome}"

    def check_ao_output(self, channel, candidates):
        out = self.sim.state(int(CARD))["ao"][channel]["volts"]
        assert any(abs(out - v) < 0.02 for v in candidates), f"AO {channel} shows {out} V, wrote {candidates}"

    @step(pre=lambda self: self.card is not None, thread=[0, 1], mask=MASKS)
    def dio(self, thread, mask):
        card = self.card

        def write_read():
            card.dio.write(mask)
            return card.dio.read()

        outcome = self.on(thread, write_read, f"DIO {mask:#06x}")
        if self.healthy(self.a):
            assert outcome.ok and outcome.value == mask, f"DIO write {mask:#06x} read back (loopback): {outcome}"

    @step(pre=lambda self: self.card is not None, weight=2, thread=[0, 1])
    def reopen(self, thread):
        """Close and open again, back to a running card when the card is there."""
        channels, rate = (self.card.ai.first, self.card.ai.last), self.a.ai_rate
        self.close_a(thread)
        if self.open_a(thread).ok and self.healthy(self.a) and rate is not None and channels[0] is not None:
            if self.configure_a(thread, channels, rate).ok:
                self.start_stream(thread)

    @step(pre=lambda self: self.card is None, weight=3, thread=[0, 1])
    def open_again(self, thread):
        self.open_a(thread)

    # The second process must hold no AI claim: the claim is taken again at once.
    @step(pre=lambda self: self.stream is not None and self.healthy(self.a) and self.b.ai is False,
          weight=2, delay=[0.0, 0.02, 0.1])
    def close_during_read(self, delay):
        """Thread 0 waits for a block while thread 1 closes the card, opens it
        again and starts a new stream; then the first stream is let go."""
        old_card, old_stream = self.card, self.stream
        first, last = old_card.ai.first, old_card.ai.last
        rate = self.a.ai_rate

        def read_unless_closed():
            try:
                return next(old_stream)
            except ValueError as e:  # the close came first: the stream has no card to read from
                assert "closed" in str(e), e
                return None

        reading = self.threads[0].submit(read_unless_closed)
        index = self.index()

        def close_and_start_again():
            time.sleep(delay)
            old_card.close()
            card = dq4410.open(index)
            self.cards.append(card)
            card.ai.configure(channels=range(first, last + 1), rate=rate)
            stream = card.ai.stream(BLOCK, raw=True, timeout=BLOCK / rate + 2.0)
            return card, stream, next(stream)

        again = wait(self.threads[1].submit(close_and_start_again), "close, open, configure, start")
        read = wait(reading, "stream read while the card closes")
        if read.ok:
            if read.value is not None:
                self.check_block(read.value, "stream read while the card closes")
        else:
            # -20015 for a read the close cut short, -20002 for one that came
            # to the library just after the close.
            assert read.code in (CARD_GONE, BAD_HANDLE), f"a read cut short by close: {read}"
        self.stream = None
        self.a.closed()
        assert again.ok, f"close, open again and stream: {again}"
        self.card, self.stream, block = again.value
        self.a.open = self.a.ai_configured = True
        self.a.index = index
        self.a.ai = True
        self.expected = None
        self.check_block(block, "first block after opening again")
        # Letting go of the first stream must not touch the new run.
        assert self.on(0, old_stream.close, "let the old stream go").ok

    @step(pre=lambda self: (self.card is not None and self.healthy(self.a) and self.stream is None
                            and self.a.ai_configured and self.a.ai_rate is None),
          weight=2, delay=[0.0, 0.05, 0.5])
    def close_during_single_read(self, delay):
        """Thread 0 runs a single-shot read of 10 s of scans; thread 1 closes
        the card: the read ends at once (-20015), or had not begun."""
        card = self.card

        def read():
            try:
                return card.ai.read(LONG_READ_SCANS, raw=True, timeout=15.0)
            except ValueError as e:  # the close came first
                assert "closed" in str(e), e
                return None

        reading = self.threads[0].submit(read)

        def close():
            time.sleep(delay)
            card.close()
            return time.monotonic()

        closed = wait(self.threads[1].submit(close), "close during a single-shot read")
        read_outcome = wait(reading, "single-shot read while the card closes")
        ended = time.monotonic()
        self.a.closed()
        self.card = None
        assert closed.ok, f"close during a single-shot read: {closed}"
        if read_outcome.ok and read_outcome.value is not None:
            self.expected = None
            self.check_block(read_outcome.value, "single-shot read while the card closes")
            self.expected = None
        elif not read_outcome.ok:
            assert read_outcome.code in (CARD_GONE, BAD_HANDLE), f"a single-shot read cut short by close: {read_outcome}"
        assert ended - closed.value < 5.0, f"the read went on {ended - closed.value:.1f} s after the close"
        self.open_a(1)

    @step(pre=lambda self: self.card is not None and self.healthy(self.a) and self.b.ao[0] is False,
          op=["dio", "ao"])
    def overlap_with_read(self, op):
        """Thread 1 drives DIO or AO while thread 0 waits for a block."""
        card = self.card
        if self.stream is None:
            return
        stream = self.stream
        reading = self.threads[0].submit(lambda: next(stream))
        if op == "dio":
            def other():
                card.dio.write(0x1234)
                return card.dio.read()
        else:
            def other():
                card.ao[0].write([1.0, 2.0, 1.5], timeout=2.0)
        outcome = wait(self.threads[1].submit(other), f"{op} during a read")
        read = wait(reading, f"stream read during {op}")
        assert read.ok, f"stream read during {op}: {read}"
        self.check_block(read.value, f"stream read during {op}")
        if op == "dio":
            assert outcome.ok and outcome.value == 0x1234, f"DIO during a read: {outcome}"
        else:
            self.judge_ao(0, outcome, "AO write during a read")

    @step(pre=lambda self: self.card is not None and self.healthy(self.a), channel=[1, 2])
    def two_ao_writers(self, channel):
        if self.b.ao[channel] is not False:
            return
        card = self.card
        if not self.a.ao[channel]:
            # Claimed first: a set-up while the other writer's output runs is
            # refused (-20052), as it should be.
            outcome = self.on(0, card.ao[channel].configure, f"AO {channel} configure")
            self.a.ao[channel] = self.judge_claim("a", self.b.ao[channel], outcome, AO_CLAIMED, f"AO {channel} claim")
            if not outcome.ok:
                return
        firsts = [np.linspace(-1.0, 4.0, 25), np.linspace(1.0, -3.0, 25)]
        futures = [self.threads[i].submit(lambda v=firsts[i]: card.ao[channel].write(v, timeout=2.0))
                   for i in range(2)]
        outcomes = [wait(f, f"AO {channel} writer {i}") for i, f in enumerate(futures)]
        self.a.ao[channel] = True
        last = [firsts[0][-1], firsts[1][-1]]
        # Each write waits for the other's output and then sends its own whole:
        # the channel ends at the last value of one of them.
        assert all(o.ok for o in outcomes), f"two writers of AO {channel}: {outcomes}"
        self.check_ao_output(channel, last)

    # ------------------------------------------------- the second process

    @step(pre=lambda self: not self.b.open)
    def peer_open(self):
        index = self.index()
        outcome = self.peer.call("open", dir=self.sim.dir, index=index)
        if self.plugged:
            assert outcome.ok, f"second process: open of a plugged card: {outcome}"
        else:
            assert not outcome.ok, f"second process: open {index} with the card unplugged opened something"
        if outcome.ok:
            self.b = Process()
            self.b.open = True
            self.b.index = index

    @step(pre=lambda self: self.b.open, weight=0.5)
    def peer_close(self):
        outcome = self.peer.call("close")
        if self.healthy(self.b):
            assert outcome.ok, f"second process: close: {outcome}"
        self.b.closed()

    @step(pre=lambda self: self.b.open, channels=CHANNELS, rate=[2_000, 30_000, None])
    def peer_claim_ai(self, channels, rate):
        first, last = channels
        outcome = self.peer.call("ai_configure", first=first, last=last, rate=rate)
        claim = self.judge_claim("b", self.a.ai, outcome, AI_CLAIMED, "AI claim of the second process")
        self.b.ai = True if self.b.ai is True else claim
        self.b.ai_configured = outcome.ok

    @step(pre=lambda self: self.b.open and self.b.ai_configured, scans=SCANS)
    def peer_read(self, scans):
        outcome = self.peer.call("read", scans=scans)
        if outcome.ok:
            assert not outcome.value["faults"], f"second process: counter out of order: {outcome.value}"
            if self.healthy(self.b):
                assert outcome.value["scans"] == scans, f"second process read {scans}: {outcome.value}"
        elif self.healthy(self.b):
            raise AssertionError(f"second process: read {scans} on a healthy card: {outcome}")

    @step(pre=lambda self: self.b.open, channel=[0, 1, 2, 3], volts=VOLTS)
    def peer_ao_write(self, channel, volts):
        outcome = self.peer.call("ao_write", channel=channel, volts=volts)
        if not self.b.ao[channel]:
            self.b.ao[channel] = self.judge_claim("b", self.a.ao[channel], outcome, AO_CLAIMED,
                                                  f"second process: AO {channel} claim")
        elif self.healthy(self.b):
            assert outcome.ok, f"second process: AO {channel} write on its channel: {outcome}"
        if outcome.ok and self.healthy(self.b):
            self.check_ao_output(channel, [volts])

    @step(pre=lambda self: self.b.open, mask=MASKS)
    def peer_dio(self, mask):
        outcome = self.peer.call("dio", mask=mask)
        if self.healthy(self.b):
            assert outcome.ok and outcome.value == mask, f"second process: DIO {mask:#06x}: {outcome}"

    # ------------------------------------------------------ the card itself

    @step(pre=lambda self: self.other_plugged)
    def unplug_other_card(self):
        """The card before the card under test leaves: the card under test is
        index 0 from now on; what runs on it goes on."""
        self.sim.simctl("unplug", OTHER_CARD)
        self.other_plugged = False

    @step(pre=lambda self: not self.other_plugged)
    def plug_other_card(self):
        self.sim.simctl("plug", OTHER_CARD)
        self.other_plugged = True

    @step(pre=lambda self: self.plugged, weight=0.5)
    def unplug(self):
        self.card_leaves()

    def card_leaves(self):
        self.sim.simctl("unplug", CARD)
        self.plugged = False
        for p in (self.a, self.b):
            p.dead = p.open
            # A dead handle lets go of its claims once a call on it fails (or
            # the process opens the card again); an idle one keeps them. So
            # what it held is unknown from here; it takes nothing new.
            if p.dead:
                p.ai = None if p.ai is not False else False
                p.ao = [None if c is not False else False for c in p.ao]

    @step(pre=lambda self: self.plugged and (self.stream is not None or self.b.ai_configured),
          delay=[0.0, 0.05, 0.2])
    def unplug_during_reads(self, delay):
        """The card leaves while this process waits for a stream block and the
        second process for a timed read: both end at once with -20015, or
        deliver what came before in order."""
        stream = self.stream if self.healthy(self.a) else None
        peer_reads = self.b.ai_configured and self.healthy(self.b)
        reading = self.threads[0].submit(lambda: next(stream)) if stream is not None else None
        peer_reading = self.threads[1].submit(lambda: self.peer.call("read", scans=4000)) if peer_reads else None
        time.sleep(delay)
        self.card_leaves()
        if reading is not None:
            read = wait(reading, "stream read while the card leaves")
            if read.ok:
                self.check_block(read.value, "stream read while the card leaves")
            else:
                assert read.code == CARD_GONE, f"stream read while the card leaves: {read}"
                self.stream, self.expected = None, None
        if peer_reading is not None:
            # The peer's answer comes back as this thread's value.
            answer = wait(peer_reading, "second process: read while the card leaves")
            assert answer.ok, answer
            read = answer.value
            if read.ok:
                assert not read.value["faults"], f"second process: counter out of order: {read.value}"
            else:
                assert read.code == CARD_GONE, f"second process: read while the card leaves: {read}"

    @step(pre=lambda self: not self.plugged, weight=3)
    def plug(self):
        self.sim.simctl("plug", CARD)
        self.plugged = True

    @step(pre=lambda self: self.card is not None and self.healthy(self.a), pipe=[0, 1, 2, 3], kind=["stall", "fail"])
    def fault(self, pipe, kind):
        """One pipe stalls or fails for one call of this process, then answers again."""
        card = self.card
        self.sim.simctl("fault", CARD, str(pipe), kind)
        self.faulted = True
        try:
            if pipe == 0 and self.stream is None and self.a.ai is True:
                # The command pipe: set-up calls answer -20015 (a stall after 2 s).
                first, last = card.ai.first, card.ai.last
                outcome = self.on(1, lambda: card.ai.configure(channels=range(first, last + 1), rate=self.a.ai_rate),
                                  f"AI configure, command pipe {kind}")
                assert outcome.code == CARD_GONE, f"AI configure with the command pipe {kind}: {outcome}"
                self.a.ai_configured = False
            elif pipe == 1:
                # The output pipe: DIO writes answer -20015; an AO write -20019 at
                # its time-out on a stall, -20015 when the card refuses a sample.
                outcome = self.on(1, lambda: card.dio.write(0x0F0F), f"DIO write, output pipe {kind}")
                assert outcome.code == CARD_GONE, f"DIO write with the output pipe {kind}: {outcome}"
                if self.a.ao[3] is True:
                    outcome = self.on(1, lambda: card.ao[3].write([0.5, 1.0], timeout=1.0),
                                      f"AO write, output pipe {kind}")
                    expected = TIMED_OUT if kind == "stall" else CARD_GONE
                    assert outcome.code == expected, f"AO write with the output pipe {kind}: {outcome}"
            elif pipe == 2 and self.stream is not None:
                # What is buffered (up to the stream's 2 s) may still come; then
                # the run must report the fault.
                until = time.monotonic() + 15.0
                while True:
                    outcome = self.read_stream(1, f"stream read, sample pipe {kind}")
                    if not outcome.ok or time.monotonic() > until:
                        break
                assert not outcome.ok, f"a stream with its sample pipe {kind} went on for 15 s"
            elif pipe == 3:
                # The status pipe: DIO reads answer -20015.
                outcome = self.on(1, card.dio.read, f"DIO read, status pipe {kind}")
                assert outcome.code == CARD_GONE, f"DIO read with the status pipe {kind}: {outcome}"
        finally:
            self.sim.simctl("fault", CARD, str(pipe), "none")
            self.faulted = False


CardMachine.TestCase.settings = settings(settings.default)
TestCardStateMachine = CardMachine.TestCase


def test_random_walk():
    """The same rules, drawn uniformly among those enabled, for many steps."""
    seed = int(os.environ.get("DQ4410_WALK_SEED") or random.SystemRandom().randrange(2**32))
    steps = int(os.environ.get("DQ4410_WALK_STEPS") or settings.default.stateful_step_count * 8)
    WALKS.append((seed, steps))
    print(f"random walk: DQ4410_WALK_SEED={seed} DQ4410_WALK_STEPS={steps}")
    rng = random.Random(seed)
    machine = CardMachine()
    try:
        machine.running_card()
        for _ in range(steps):
            enabled = [(name, weight) for name, (pre, weight, _) in WALK_RULES.items() if pre is None or pre(machine)]
            name = rng.choices([n for n, _ in enabled], weights=[w for _, w in enabled])[0]
            args = {k: rng.choice(v) for k, v in WALK_RULES[name][2].items()}
            getattr(machine, name)(**args)
            machine.read_a_block()
            machine.nothing_crashed()
    except BaseException:
        print(f"random walk DQ4410_WALK_SEED={seed} failed after:\n  " + "\n  ".join(machine.log[-40:]))
        raise
    finally:
        machine.teardown()
