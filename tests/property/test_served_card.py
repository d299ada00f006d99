"""Two programs sharing a card of the card service, in random order: claims,
runs, resets, raw packets and AO, checked after every step. The card is an
emulated USB card (dq4410-usbsim under umockdev) served by dq4410d; each
program is a peer.py process with its own lock directory, so only the
service stands between them, as between two users.

What must hold, whatever the order:
- the analog input belongs to one program at a time (the other's set-up
  answers -20035 until the holder closes the card), each AO channel likewise
  (-20053);
- the holder of the analog input reads every scan of the counter signal, also
  while the other program sends run control, acquisition records, resets and
  interface changes, which the service refuses (the raw call answers 0);
- an AO channel holds what its holder wrote: the other program's DAC words
  for it never reach the card;
- with nothing held by another program, a reset is accepted.
"""

import os
import random
import select
import shutil
import subprocess
import tempfile
import threading
import time

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from actors import PeerProcess
from report import RULE_COUNTS, WALKS

AI_CLAIMED = -20035
AO_CLAIMED = -20053
RATES = [5_000, 15_625]
CHANNELS = [(0, 3), (0, 15)]
VOLTS = [-7.5, 0.0, 2.5, 9.0]
RAW = ["reset", "interface", "stop", "record", "dac"]
PEERS = (0, 1)


def _needed():
    missing = [v for v in ("DQ4410_USBSIM", "DQ4410_SERVICE", "DQ4410_SIMCTL") if not os.environ.get(v)]
    if missing:
        return "needs " + ", ".join(missing) + " (run through ctest, with the USB backend)"
    if not shutil.which("umockdev-wrapper"):
        return "needs umockdev-wrapper"
    return None


class Running:
    """A program started with its output collected, waited for a text."""

    def __init__(self, argv, env=None):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.output = b""

    def wait_for(self, text, seconds=30):
        deadline = time.monotonic() + seconds
        while text.encode() not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return False
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return False
            self.output += chunk
        return True

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class ServedCard:
    """An emulated USB card and the service on a private directory."""

    def __init__(self):
        self.sim_dir = tempfile.mkdtemp(prefix="dq4410-ps-", dir="/tmp")
        self.service_dir = tempfile.mkdtemp(prefix="dq4410-pv-", dir="/tmp")
        self.bus = Running([os.environ["DQ4410_USBSIM"], "--dir", self.sim_dir, "--cards", "1"])
        self.service = None
        if not self.bus.wait_for("Ctrl-C ends"):
            self.stop()
            raise RuntimeError("dq4410-usbsim did not start: " + self.bus.output.decode(errors="replace"))
        text = self.bus.output.decode()
        umockdev = text[text.index("UMOCKDEV_DIR=") + 13:].split()[0]
        env = dict(os.environ, UMOCKDEV_DIR=umockdev, DQ4410_USB_IDS="1209:0001")
        env.pop("DQ4410_BACKEND", None)
        env.pop("DQ4410_DEVICE_DIR", None)
        self.service = Running(["umockdev-wrapper", os.environ["DQ4410_SERVICE"], "--dir", self.service_dir],
                               env)
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(self.service_dir, "card0.usb")):
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("dq4410d served no card")
            time.sleep(0.05)
        self.simctl("set", "0", *[f"ai{c}=counter" for c in range(16)])

    def simctl(self, *args):
        r = subprocess.run([os.environ["DQ4410_SIMCTL"], "--dir", self.sim_dir, *args],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"simctl {' '.join(args)}: {r.stdout}{r.stderr}")
        return r.stdout

    def ao_volts(self):
        import json
        return [a["volts"] for a in json.loads(self.simctl("state", "0"))["ao"]]

    def peer(self, name):
        """A program on the service's card, with its own lock directory."""
        env = dict(os.environ, DQ4410_DEVICE_DIR=self.service_dir,
                   DQ4410_LOCK_DIR=os.path.join(self.service_dir, "locks-" + name))
        for var in ("DQ4410_USB_IDS", "DQ4410_BACKEND", "UMOCKDEV_DIR", "LD_PRELOAD", "DQ4410_SERVICE_DIR"):
            env.pop(var, None)
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(env)
        try:
            return PeerProcess()
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def stop(self):
        for p in (self.service, self.bus):
            if p:
                p.stop()
        shutil.rmtree(self.sim_dir, ignore_errors=True)
        shutil.rmtree(self.service_dir, ignore_errors=True)


_served = None


@pytest.fixture(scope="module", autouse=True)
def served_card():
    global _served
    why = _needed()
    if why:
        pytest.skip(why)
    _served = ServedCard()
    yield _served
    _served.stop()
    _served = None


class TwoProgramsOnAServedCard(RuleBasedStateMachine):
    @initialize()
    def open_both(self):
        self.card = _served
        self.peers = [self.card.peer("a"), self.card.peer("b")]
        for p in self.peers:
            out = p.call("open", dir=self.card.service_dir, index=0)
            assert out.ok, out
        self.ai = None          # which peer holds the analog input
        self.ai_channels = None
        self.ao = {}            # channel -> holder
        self.ao_volts = {}      # channel -> what its holder wrote last
        self.steps = 0
        self.log = []

    def teardown(self):
        for p in getattr(self, "peers", []):
            p.stop()
        # The next sequence starts with nothing held: the service let go of
        # every claim as the programs ended.

    def count(self, name):
        RULE_COUNTS[name] += 1
        self.steps += 1
        self.log.append(name)

    def others_hold_something(self, who):
        return (self.ai not in (None, who)) or any(h != who for h in self.ao.values())

    @rule(who=st.sampled_from(PEERS), channels=st.sampled_from(CHANNELS), rate=st.sampled_from(RATES))
    def configure_ai(self, who, channels, rate):
        self.count("served: configure ai")
        out = self.peers[who].call("ai_configure", first=channels[0], last=channels[1], rate=rate)
        if self.ai not in (None, who):
            assert out.code == AI_CLAIMED, out
        else:
            assert out.ok, out
            self.ai = who
            self.ai_channels = channels

    @rule(who=st.sampled_from(PEERS), scans=st.sampled_from([100, 1000]))
    def read(self, who, scans):
        self.count("served: read")
        out = self.peers[who].call("read", scans=scans)
        if self.ai == who:
            assert out.ok, out
            assert out.value["scans"] == scans and out.value["faults"] == [], out
        else:
            assert not out.ok, f"a program without the analog input read: {out}"

    @rule(who=st.sampled_from(PEERS), channel=st.sampled_from([0, 1]))
    def configure_ao(self, who, channel):
        self.count("served: configure ao")
        out = self.peers[who].call("ao_configure", channel=channel)
        if self.ao.get(channel, who) != who:
            assert out.code == AO_CLAIMED, out
        else:
            assert out.ok, out
            self.ao[channel] = who

    @rule(who=st.sampled_from(PEERS), channel=st.sampled_from([0, 1]), volts=st.sampled_from(VOLTS))
    def write_ao(self, who, channel, volts):
        self.count("served: write ao")
        out = self.peers[who].call("ao_write", channel=channel, volts=volts)
        # The package claims a channel at its first write.
        if self.ao.get(channel, who) == who:
            assert out.ok, out
            self.ao[channel] = who
            self.ao_volts[channel] = volts
        else:
            assert out.code == AO_CLAIMED, out

    @rule(who=st.sampled_from(PEERS), action=st.sampled_from(RAW), channel=st.sampled_from([0, 1]))
    def raw(self, who, action, channel):
        """The other program's raw packets, while the holder of the analog
        input (when there is one) reads."""
        self.count("served: raw " + action)
        holder = self.ai
        if holder == who and action != "dac":
            return  # the holder changes its own card: nothing to check
        reading = {}
        reader = None
        if holder not in (None, who):
            scans = 3000
            reader = threading.Thread(target=lambda: reading.update(out=self.peers[holder].call("read", scans=scans)))
            reader.start()
            time.sleep(0.05)
        code = 4095 if action == "dac" else 0
        out = self.peers[who].call("raw", action=action, channel=channel, code=code)
        assert out.ok, out
        if reader:
            reader.join()
            got = reading["out"]
            assert got.ok, f"{action} from the other program broke the holder's read: {got}"
            assert got.value["scans"] == scans and got.value["faults"] == [], got
        if action in ("reset", "interface"):
            allowed = not self.others_hold_something(who)
            if not allowed:
                assert out.value == 0, f"{action} accepted while another program holds a claim"
            elif action == "reset":
                assert out.value == 1, "a reset refused with nothing held by others"
        elif action in ("stop", "record"):
            assert out.value == (1 if holder is None else 0), out
        else:
            held = self.ao.get(channel)
            assert out.value == (1 if held in (None, who) else 0), out
            if held in (None, who):
                self.ao_volts.pop(channel, None)  # its own channel, or nobody's: no promise

    @rule(who=st.sampled_from(PEERS))
    def reopen(self, who):
        self.count("served: reopen")
        p = self.peers[who]
        assert p.call("close").ok
        out = p.call("open", dir=self.card.service_dir, index=0)
        assert out.ok, out
        if self.ai == who:
            self.ai = None
        for ch in [c for c, h in self.ao.items() if h == who]:
            del self.ao[ch]
            self.ao_volts.pop(ch, None)

    @invariant()
    def outputs_hold_what_their_holders_wrote(self):
        if not hasattr(self, "card") or not self.ao_volts:
            return
        volts = self.card.ao_volts()
        for ch, v in self.ao_volts.items():
            assert abs(volts[ch] - v) < 0.01, f"AO{ch} is {volts[ch]} V, its holder wrote {v} V"


TestTwoProgramsOnAServedCard = TwoProgramsOnAServedCard.TestCase
TestTwoProgramsOnAServedCard.settings = settings(settings.default)


# The rules again with their choices, for the walk.
WALK_RULES = {
    "configure_ai": dict(who=PEERS, channels=CHANNELS, rate=RATES),
    "read": dict(who=PEERS, scans=[100, 1000]),
    "configure_ao": dict(who=PEERS, channel=[0, 1]),
    "write_ao": dict(who=PEERS, channel=[0, 1], volts=VOLTS),
    "raw": dict(who=PEERS, action=RAW, channel=[0, 1]),
    "reopen": dict(who=PEERS),
}


def test_served_random_walk():
    """The same rules drawn at random for many steps: the search above stays
    shallow. DQ4410_WALK_SEED repeats a walk, DQ4410_WALK_STEPS sets its length."""
    seed = int(os.environ.get("DQ4410_WALK_SEED") or random.SystemRandom().randrange(2**32))
    steps = int(os.environ.get("DQ4410_WALK_STEPS") or settings.default.stateful_step_count * 3)
    WALKS.append((seed, steps))
    rng = random.Random(seed)
    machine = TwoProgramsOnAServedCard()
    try:
        machine.open_both()
        for _ in range(steps):
            name = rng.choice(sorted(WALK_RULES))
            args = {k: rng.choice(v) for k, v in WALK_RULES[name].items()}
            machine.log.append(f"{name}({args})")
            getattr(machine, name)(**args)
            machine.outputs_hold_what_their_holders_wrote()
    except BaseException:
        print(f"served walk DQ4410_WALK_SEED={seed} failed after:\n  " + "\n  ".join(machine.log[-40:]))
        raise
    finally:
        machine.teardown()
