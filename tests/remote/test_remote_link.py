"""dq4410 remote through a real sshd on loopback (tests/support/sshd_server.py):
the cards of "another machine" (a simulator's directory, or dq4410d in front
of an emulated USB card) come to a private link directory, programs find
them, record every scan through them, and get -20015 within 3 s when the link
dies; cards that come and go there come and go here; the link comes back."""

import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

from dq4410_sim import Simulator, counter_faults, end_process

CLI = os.environ.get("DQ4410_CLI", "dq4410")
RATE = 15625


def needs(*variables):
    missing = [v for v in variables if not os.environ.get(v)]
    if missing:
        pytest.skip("needs " + ", ".join(missing) + " (run through ctest)")


class RemoteLink:
    """`dq4410 remote` to the test sshd, its links in a private base, and the
    environment a program of this user gets to see only the linked cards."""

    def __init__(self, sshd, remote_dir, ssh_args=None, name=None):
        self.base = tempfile.mkdtemp(prefix="dq4410-rl-", dir="/tmp")
        self.own = tempfile.mkdtemp(prefix="dq4410-rd-", dir="/tmp")  # no card of its own
        self.env = {**os.environ, "LC_ALL": "C.UTF-8", "DQ4410_REMOTE_DIR": self.base,
                    "DQ4410_DEVICE_DIR": self.own}
        self.env.pop("DQ4410_SERVICE_DIR", None)
        self.env.pop("DQ4410_BACKEND", None)
        self.name = name or sshd.host
        self.dir = os.path.join(self.base, self.name)
        argv = [CLI, "remote", sshd.host, "--remote-dir", remote_dir]
        if name:
            argv += ["--name", name]
        argv += ["--", *(sshd.ssh_args() if ssh_args is None else ssh_args)]
        self.process = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, pattern, timeout=30, after=0):
        """The first line from index `after` on that matches; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(after, len(self.lines)):
                    if re.search(pattern, self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail(f"no line matching {pattern!r}; the link said:\n" + "\n".join(self.lines))
                self.changed.wait(left)

    def master_pid(self, after=0):
        line = self.lines[self.wait_for(r"linked to .* \(ssh process \d+\)", after=after)]
        return int(re.search(r"ssh process (\d+)", line).group(1))

    def run(self, *args, timeout=60):
        return subprocess.run([CLI, *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def popen(self, *args):
        return subprocess.Popen([CLI, *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def cards(self):
        r = self.run("list", "--json")
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def stop(self):
        end_process(self.process)
        self.reader.join(5)
        shutil.rmtree(self.base, ignore_errors=True)
        shutil.rmtree(self.own, ignore_errors=True)


class ServedCard:
    """dq4410d on a private directory in front of an emulated USB card
    (dq4410-usbsim under umockdev), its 16 channels counting."""

    def __init__(self):
        needs("DQ4410_USBSIM", "DQ4410_SERVICE", "DQ4410_SIMCTL")
        if not shutil.which("umockdev-wrapper"):
            pytest.skip("needs umockdev-wrapper")
        self.sim_dir = tempfile.mkdtemp(prefix="dq4410-rs-", dir="/tmp")
        self.dir = tempfile.mkdtemp(prefix="dq4410-rv-", dir="/tmp")
        env = {k: v for k, v in os.environ.items() if k not in ("DQ4410_BACKEND", "DQ4410_DEVICE_DIR")}
        self.bus = subprocess.Popen([os.environ["DQ4410_USBSIM"], "--dir", self.sim_dir, "--cards", "1"],
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.service = None
        try:
            text = self._wait_output(self.bus, b"Ctrl-C ends").decode()
            umockdev = text[text.index("UMOCKDEV_DIR=") + 13:].split()[0]
            self.service = subprocess.Popen(
                ["umockdev-wrapper", os.environ["DQ4410_SERVICE"], "--dir", self.dir],
                env={**env, "UMOCKDEV_DIR": umockdev, "DQ4410_USB_IDS": "1209:0001"},
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.wait_node(True)
            self.simctl("set", "0", *[f"ai{c}=counter" for c in range(16)])
        except BaseException:
            self.stop()
            raise

    @staticmethod
    def _wait_output(process, text, seconds=30):
        seen = b""
        deadline = time.monotonic() + seconds
        while text not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
                raise RuntimeError("did not start: " + seen.decode(errors="replace"))
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError("ended: " + seen.decode(errors="replace"))
            seen += chunk
        return seen

    def wait_node(self, present, seconds=30):
        deadline = time.monotonic() + seconds
        while os.path.exists(os.path.join(self.dir, "card0.usb")) != present:
            if time.monotonic() > deadline:
                raise RuntimeError("dq4410d's card0 did not " + ("come" if present else "go"))
            time.sleep(0.05)

    def simctl(self, *args):
        r = subprocess.run([os.environ["DQ4410_SIMCTL"], "--dir", self.sim_dir, *args],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"simctl {' '.join(args)}: {r.stdout}{r.stderr}")
        return r.stdout

    def stop(self):
        for p in (self.service, self.bus):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.bus.stdout:
            self.bus.stdout.close()
        shutil.rmtree(self.sim_dir, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def remote_sim():
    """A simulator on "the other machine" (it is this one, seen through sshd), counting."""
    needs("DQ4410_SIMD", "DQ4410_SIMCTL")
    saved = os.environ.get("DQ4410_DEVICE_DIR")
    sim = Simulator(cards=1)
    # The simulator is the other side's: programs here reach it only through the link.
    if saved is None:
        os.environ.pop("DQ4410_DEVICE_DIR", None)
    else:
        os.environ["DQ4410_DEVICE_DIR"] = saved
    sim.simctl("set", "0", *[f"ai{c}=counter" for c in range(16)])
    yield sim
    sim.stop()


@pytest.fixture
def served_card():
    card = ServedCard()
    yield card
    card.stop()


def read_recording(path):
    data = open(path, "rb").read()
    head = struct.unpack("<6I", data[:24])
    channels = head[3] - head[2] + 1
    codes = np.frombuffer(data[24:], dtype="<u4")
    assert codes.size % channels == 0, "the file must hold whole scans"
    return codes.reshape(-1, channels)


def record_clean(link, tmp_path, seconds=3, card=0):
    """`dq4410 record` 16 x 15625 Hz through the link: every scan, counting."""
    out = str(tmp_path / f"run-{time.monotonic_ns()}.dat")
    r = link.run("record", "-d", str(card), "-c", "0-15", "-R", str(RATE), "-t", str(seconds), "-o", out,
                 "--progress", "off", timeout=seconds + 60)
    assert r.returncode == 0, r.stdout + r.stderr
    scans = read_recording(out)
    assert scans.shape[0] == seconds * RATE, (scans.shape, r.stdout)
    assert counter_faults(scans.T) == [], r.stdout
    return scans


def tcp_listeners_of(pids):
    """The TCP sockets in LISTEN state that any of `pids` holds."""
    listening = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A":  # LISTEN
                listening.add(fields[9])
    held = []
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                m = re.fullmatch(r"socket:\[(\d+)\]", target)
                if m and m.group(1) in listening:
                    held.append((pid, fd))
        except OSError:
            continue
    return held


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
                out.append(int(entry))
    return out


# ---- a simulator on the other side ---------------------------------------------------

def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_recording_through_the_link_loses_nothing(sshd, remote_sim, tmp_path):
    # The user's config asks for TCP forwards of that host: the link makes none.
    config = str(tmp_path / "ssh_config")
    with open(sshd.config) as f, open(config, "w") as out:
        out.write(f.read() + f"  LocalForward 127.0.0.1:{free_port()} 127.0.0.1:9\n"
                             f"  DynamicForward 127.0.0.1:{free_port()}\n")
    link = RemoteLink(sshd, remote_sim.dir, ssh_args=["-F", config, "-L", f"127.0.0.1:{free_port()}:127.0.0.1:9"])
    try:
        link.wait_for(r"card0 is here \(a simulated card\)")
        cards = link.cards()
        assert len(cards) == 1 and cards[0]["backend"] == "sim" and cards[0]["host"] == sshd.host
        listed = link.run("list").stdout.splitlines()
        assert listed[1].split()[:2] == ["0", "sim"] and listed[2].split() == ["on:", sshd.host, "(dq4410",
                                                                                "remote)"]
        info = json.loads(link.run("info", "--json").stdout)
        assert info["node"] == os.path.join(link.dir, "card0") and info["host"] == sshd.host
        # The link's directory is this user's alone, its sign held.
        assert os.stat(link.dir).st_mode & 0o777 == 0o700
        assert os.path.exists(os.path.join(link.dir, ".simd.lock"))
        record_clean(link, tmp_path)
        # One ssh connection carried the recording's session, its pipes and
        # the listing: the server authenticated one client.
        assert open(sshd.log).read().count("Accepted publickey") == 1
        # Nothing of the link listens on TCP: ssh forwards Unix sockets only.
        link_processes = [link.process.pid, *children_of(link.process.pid)]
        assert len(link_processes) >= 2
        assert tcp_listeners_of(link_processes) == []
    finally:
        link.stop()
    # Ctrl-C / SIGTERM: the link closes and leaves nothing behind.
    assert link.process.returncode == 0
    assert any("the link is closed" in line for line in link.lines)


def test_a_program_with_its_own_device_directory_sees_no_linked_card(sshd, remote_sim):
    link = RemoteLink(sshd, remote_sim.dir)
    try:
        link.wait_for(r"card0 is here")
        assert len(link.cards()) == 1
        # Without DQ4410_REMOTE_DIR, a program that names its own device
        # directory (a test, a private simulator) sees its own cards only.
        env = {k: v for k, v in link.env.items() if k != "DQ4410_REMOTE_DIR"}
        r = subprocess.run([CLI, "list", "--json"], env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and json.loads(r.stdout) == []
        # Ctrl-C: the link closes, its ssh ends, its directories go.
        master = link.master_pid()
        link.process.send_signal(signal.SIGINT)
        assert link.process.wait(10) == 0
        assert not os.path.exists(f"/proc/{master}")
        assert os.listdir(link.base) == []
    finally:
        link.stop()


def test_a_second_link_of_the_same_name_is_refused_and_leaves_the_first_alone(sshd, remote_sim, tmp_path):
    link = RemoteLink(sshd, remote_sim.dir)
    try:
        link.wait_for(r"card0 is here")
        r = subprocess.run([CLI, "remote", sshd.host, "--remote-dir", remote_sim.dir, "--", *sshd.ssh_args()],
                           env=link.env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 1 and "serves the link" in r.stderr, r.stdout + r.stderr
        assert len(link.cards()) == 1
        record_clean(link, tmp_path, seconds=1)
    finally:
        link.stop()


def test_cards_that_come_and_go_there_come_and_go_here(sshd, remote_sim):
    link = RemoteLink(sshd, remote_sim.dir)
    try:
        link.wait_for(r"card0 is here")
        remote_sim.simctl("unplug", "0")
        link.wait_for(r"card0 left", timeout=5)
        assert link.cards() == [] and not os.path.exists(os.path.join(link.dir, "card0"))
        remote_sim.simctl("plug", "0")
        link.wait_for(r"card0 is here", timeout=5, after=link.wait_for(r"card0 left"))
        assert len(link.cards()) == 1
    finally:
        link.stop()


def kill_master(link, sshd):
    os.kill(link.master_pid(), signal.SIGKILL)


def kill_connection(link, sshd):
    sshd.kill_sessions()


@pytest.mark.parametrize("cut", [kill_connection, kill_master], ids=["sshd-side", "ssh-master"])
def test_a_link_that_dies_mid_run_gives_20015_within_3_s_and_comes_back(sshd, remote_sim, tmp_path, cut):
    link = RemoteLink(sshd, remote_sim.dir)
    try:
        link.wait_for(r"card0 is here")
        recorder = link.popen("record", "-c", "0-15", "-R", str(RATE), "-t", "60", "-o",
                              str(tmp_path / "cut.dat"), "--progress", "off")
        deadline = time.monotonic() + 20
        while remote_sim.state()["running"] is not True:
            assert time.monotonic() < deadline and recorder.poll() is None
            time.sleep(0.05)
        time.sleep(1)
        cut(link, sshd)
        start = time.monotonic()
        try:
            out, err = recorder.communicate(timeout=3)
        except subprocess.TimeoutExpired:
            recorder.kill()
            recorder.communicate()
            pytest.fail("the recording did not end within 3 s of the link's death")
        elapsed = time.monotonic() - start
        print(f"the recording ended {elapsed:.3f} s after the link was cut ({cut.__name__})")
        assert elapsed < 3
        assert recorder.returncode == 1 and "-20015" in err, out + err
        # What it received before is whole and counting.
        scans = read_recording(str(tmp_path / "cut.dat"))
        assert scans.shape[0] > RATE // 2 and counter_faults(scans.T) == []
        down = link.wait_for(r"the link is down", timeout=5)
        # The link comes back on its own, and with it the card.
        link.wait_for(r"card0 is here", timeout=15, after=down)
        record_clean(link, tmp_path, seconds=1)
    finally:
        link.stop()


IDLE_PROGRAM = """
import json, sys, time, dq4410
card = dq4410.open(0)
card.ai.configure(channels=range(2))
card.ao[0].configure()
card.dio.read()
print("ready", flush=True)
sys.stdin.readline()
out = {}
for name, call in [("dio_read", lambda: card.dio.read()), ("dio_write", lambda: card.dio.write(0x5A)),
                   ("ao_write", lambda: card.ao[0].write(1.0)), ("ai_read", lambda: card.ai.read(10)),
                   ("ai_configure", lambda: card.ai.configure(channels=range(4)))]:
    start = time.monotonic()
    try:
        call()
        out[name] = ["ok", time.monotonic() - start]
    except dq4410.Error as e:
        out[name] = [e.code, time.monotonic() - start]
print(json.dumps(out), flush=True)
"""


def test_a_program_holding_an_idle_card_gets_20015_from_every_call_once_the_link_is_cut(sshd, remote_sim):
    needs("DQ4410_LIBRARY")
    link = RemoteLink(sshd, remote_sim.dir)
    program = None
    try:
        link.wait_for(r"card0 is here")
        package = os.path.join(os.path.dirname(__file__), "..", "..", "python")
        program = subprocess.Popen([sys.executable, "-c", IDLE_PROGRAM], env={**link.env, "PYTHONPATH": package},
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        assert program.stdout.readline().strip() == "ready", program.stderr.read()
        sshd.kill_sessions()
        link.wait_for(r"the link is down", timeout=5)
        program.stdin.write("go\n")
        program.stdin.flush()
        results = json.loads(program.stdout.readline())
        for call, (code, seconds) in results.items():
            assert code == -20015 and seconds < 3, (call, code, seconds)
    finally:
        if program and program.poll() is None:
            program.kill()
            program.wait()
        link.stop()


def test_the_link_waits_for_the_server_to_come_back(sshd, remote_sim, tmp_path):
    link = RemoteLink(sshd, remote_sim.dir)
    try:
        link.wait_for(r"card0 is here")
        sshd.stop()
        down = link.wait_for(r"the link is down", timeout=5)
        assert link.cards() == []
        assert not os.path.exists(os.path.join(link.dir, ".simd.lock"))
        # Tries while the server is away (1 s, then 2 s between tries) ...
        link.wait_for(r"connecting again in 2 s", timeout=10, after=down)
        sshd.start()
        # ... and serves the card once it is back.
        link.wait_for(r"card0 is here", timeout=20, after=down)
        record_clean(link, tmp_path, seconds=1)
    finally:
        link.stop()


def test_arguments_after_the_double_dash_reach_ssh(sshd, remote_sim, tmp_path):
    # A config whose port is wrong: only the -p given after -- reaches the server.
    wrong = str(tmp_path / "ssh_config")
    with open(sshd.config) as f, open(wrong, "w") as out:
        out.write(re.sub(r"Port \d+", "Port 9", f.read()))
    link = RemoteLink(sshd, remote_sim.dir, ssh_args=["-F", wrong, "-p", str(sshd.port)], name="lab-1")
    try:
        link.wait_for(r"lab-1: card0 is here")
        assert [c["host"] for c in link.cards()] == ["lab-1"]
    finally:
        link.stop()
    # Without it, the link cannot be made: said, and status 1.
    failed = RemoteLink(sshd, remote_sim.dir, ssh_args=["-F", wrong])
    try:
        assert failed.process.wait(30) == 1
    finally:
        failed.stop()


def test_without_ssh_the_link_says_so(tmp_path):
    env = {**os.environ, "DQ4410_REMOTE_DIR": str(tmp_path / "links"), "PATH": str(tmp_path), "LC_ALL": "C"}
    r = subprocess.run([CLI, "remote", "lab"], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "openssh-client" in r.stderr, r.stdout + r.stderr
    assert os.listdir(tmp_path / "links") == []


@pytest.mark.parametrize("args", [
    ["-oProxyCommand=true"],                           # an option where the destination goes
    ["lab", "--remote-dir", "run/dq4410"],             # not absolute
    ["lab", "--remote-dir", "/run/dq 4410"],           # read otherwise by ssh
    ["lab", "--remote-dir", "/run/x:y"],
    ["user@a/b"],                                      # no name for a directory
    ["lab", "--name", "../x"],
    ["lab", "--name", ".hidden"],
], ids=["option", "relative", "space", "colon", "slash", "dotdot", "hidden"])
def test_what_would_reach_a_path_or_ssh_unchecked_is_refused(args, tmp_path):
    env = {**os.environ, "DQ4410_REMOTE_DIR": str(tmp_path / "links"), "PATH": str(tmp_path)}
    # No ssh on PATH: a refusal must come before anything is run.
    r = subprocess.run([CLI, "remote", *args], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 2, r.stdout + r.stderr
    assert not os.path.exists(tmp_path / "links")


# ---- the card service on the other side ---------------------------------------------

def test_a_served_usb_card_through_the_link(sshd, served_card, tmp_path):
    link = RemoteLink(sshd, served_card.dir)
    try:
        link.wait_for(r"card0 is here \(the USB card usb:1-1 there\)")
        cards = link.cards()
        assert [(c["backend"], c["port"], c["served"], c["host"]) for c in cards] == [
            ("usb", "1-1", True, sshd.host)]
        record_clean(link, tmp_path)
        # Unplugged there: gone here; plugged back: here again.
        served_card.simctl("unplug", "0")
        left = link.wait_for(r"card0 left", timeout=5)
        served_card.simctl("plug", "0")
        link.wait_for(r"card0 is here", timeout=10, after=left)
        served_card.simctl("set", "0", *[f"ai{c}=counter" for c in range(16)])
        record_clean(link, tmp_path, seconds=1)
        # The link dies mid-run: -20015 within 3 s.
        recorder = link.popen("record", "-c", "0-15", "-R", str(RATE), "-t", "60", "-o",
                              str(tmp_path / "cut.dat"), "--progress", "off")
        time.sleep(2)
        assert recorder.poll() is None
        sshd.kill_sessions()
        try:
            out, err = recorder.communicate(timeout=3)
        except subprocess.TimeoutExpired:
            recorder.kill()
            recorder.communicate()
            pytest.fail("the recording did not end within 3 s of the link's death")
        assert recorder.returncode == 1 and "-20015" in err, out + err
    finally:
        link.stop()


def test_a_usb_card_here_at_the_same_port_is_another_card(sshd, served_card, tmp_path):
    """The served card there is usb:1-1 on the other machine's bus; a USB card
    here at 1-1 is another card: both count, each with its own claims."""
    link = RemoteLink(sshd, served_card.dir)
    bus = tempfile.mkdtemp(prefix="dq4410-rb-", dir="/tmp")
    try:
        link.wait_for(r"card0 is here")
        recorder = link.popen("record", "-d", "0", "-c", "0", "-R", "1000", "-t", "60", "-o", os.devnull,
                              "--progress", "off")
        deadline = time.monotonic() + 20
        # (Asked of the card, not of `list`, whose probe of the claims would
        # race the recorder for them.)
        while json.loads(served_card.simctl("state", "0"))["running"] is not True:
            assert time.monotonic() < deadline and recorder.poll() is None, recorder.communicate()
            time.sleep(0.05)
        # A program on an emulated USB bus of its own, with the link's cards too.
        r = subprocess.run([os.environ["DQ4410_USBSIM"], "--dir", bus, "--cards", "1", "--", CLI, "list",
                            "--json"], env=link.env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        cards = json.loads(r.stdout)
        assert [(c["port"], c["served"], c["host"], c["analog_in"]) for c in cards] == [
            ("1-1", False, None, "free"), ("1-1", True, sshd.host, "claimed")]
        # The service there names the holder, through the control node the link forwards.
        assert [h.split()[0] for h in cards[1]["held"]] == ["ai"], cards
        assert cards[0]["held"] == [], cards
        recorder.terminate()
        recorder.wait(10)
    finally:
        link.stop()
        shutil.rmtree(bus, ignore_errors=True)
