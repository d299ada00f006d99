"""dq4410-usbsim as a user runs it: the programs it runs on the emulated bus."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

CLI = os.environ.get("DQ4410_CLI", "dq4410")
USBSIM = os.environ.get("DQ4410_USBSIM")

pytestmark = pytest.mark.skipif(not USBSIM, reason="built without the emulated USB bus")


@pytest.fixture
def devices():
    # Socket paths must stay short: /tmp.
    d = tempfile.mkdtemp(prefix="dq4410-usbsim-", dir="/tmp")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def children(pid):
    """The processes whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_signal_reaches_the_program(devices, stop):
    """kill or timeout on dq4410-usbsim ends the program it runs, and then itself."""
    p = subprocess.Popen([USBSIM, "--dir", devices, "--", "sleep", "60"])
    try:
        deadline = time.monotonic() + 30
        while not children(p.pid) or len(children(p.pid)) < 2:  # the simulator and the program
            assert time.monotonic() < deadline, "the program never started"
            assert p.poll() is None
            time.sleep(0.1)
        p.send_signal(stop)
        rc = p.wait(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert rc == 128 + stop, rc


def test_a_killed_programs_claim_is_freed_for_the_next(devices):
    """A program killed while it holds the emulated card leaves it to the next one."""
    script = (f'"{CLI}" record -c 0 -R 1000 -o "{devices}/r.dat" >/dev/null 2>&1 & pid=$!; '
              f'sleep 2; kill -9 $pid; wait $pid; '
              f'"{CLI}" read -c 0 -R 1000 -n 3')
    r = subprocess.run([USBSIM, "--dir", devices, "--", "sh", "-c", script], capture_output=True,
                       timeout=120, env={**os.environ, "LC_ALL": "C.UTF-8"})
    assert r.returncode == 0, r.stderr.decode()
    assert len(r.stdout.decode().split()) >= 3, r.stdout
