"""dq4410 list counts each card once, whichever ways it can be reached, and
says why the card service's directory gives a user no card."""

import os
import pwd
import shutil
import subprocess
import tempfile
import time

import pytest

CLI = os.environ.get("DQ4410_CLI", "dq4410")
USBSIM = os.environ.get("DQ4410_USBSIM")
SERVICE = os.path.join(os.path.dirname(os.path.abspath(CLI)), "dq4410d")
UTF8 = {"LC_ALL": "C.UTF-8"}


def rows_of(output):
    return [line.split()[:2] for line in output.decode().splitlines()[1:] if not line.startswith(" ")]


@pytest.fixture
def devices():
    # Socket paths must stay short: /tmp.
    d = tempfile.mkdtemp(prefix="dq4410-list-", dir="/tmp")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.mark.skipif(not USBSIM, reason="built without the emulated USB bus")
@pytest.mark.parametrize("cards", [1, 2])
def test_a_card_on_the_emulated_bus_counts_once(devices, cards):
    """Under dq4410-usbsim with every backend counted, each simulated card is
    reached both on the emulated bus and through its own socket node: one
    card, listed (and counted) as the USB card it stands for."""
    r = subprocess.run([USBSIM, "--dir", devices, "--cards", str(cards), "--", "/usr/bin/env",
                        "DQ4410_BACKEND=all", f"DQ4410_DEVICE_DIR={devices}", CLI, "list"],
                       capture_output=True, timeout=120, env={**os.environ, **UTF8})
    assert r.returncode == 0, r.stderr
    assert rows_of(r.stdout) == [[str(i), "usb"] for i in range(cards)], r.stdout
    # Its own cards, asked for alone, are still there.
    r = subprocess.run([USBSIM, "--dir", devices, "--cards", str(cards), "--", "/usr/bin/env",
                        "DQ4410_BACKEND=sim", f"DQ4410_DEVICE_DIR={devices}", CLI, "list"],
                       capture_output=True, timeout=120, env={**os.environ, **UTF8})
    assert rows_of(r.stdout) == [[str(i), "sim"] for i in range(cards)], r.stdout
    # dq4410-usbsim takes its marks away with it.
    assert [n for n in os.listdir(devices) if n.endswith(".emulated-usb")] == []


@pytest.mark.skipif(not USBSIM or not os.path.exists(SERVICE), reason="built without the emulated bus or dq4410d")
def test_a_served_emulated_card_counts_once(devices):
    """The card service in front of an emulated card (dq4410-usbsim --
    dq4410d), and a program outside that looks in both directories: the
    card is the served USB card, not a second simulated one too."""
    served = os.path.join(devices, "served")
    service = subprocess.Popen([USBSIM, "--dir", devices, "--cards", "1", "--", SERVICE, "--dir", served],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env={**os.environ, **UTF8})
    try:
        env = {**os.environ, **UTF8, "DQ4410_DEVICE_DIR": devices, "DQ4410_SERVICE_DIR": served}
        env.pop("DQ4410_BACKEND", None)
        deadline = time.monotonic() + 30
        while True:
            r = subprocess.run([CLI, "list"], capture_output=True, timeout=60, env=env)
            if ["0", "usb"] in rows_of(r.stdout) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert rows_of(r.stdout) == [["0", "usb"]], (r.stdout, r.stderr)
        assert r.returncode == 0, r.stderr
    finally:
        service.terminate()
        service.wait(30)


def test_a_user_outside_the_service_s_group_is_told_why(devices):
    """The service's directory is there but refused to this user: list says
    so, which directory, and which group would let the user in."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run list as another user")
    nobody = pwd.getpwnam("nobody")
    service = os.path.join(devices, "service")
    os.mkdir(service)
    os.chmod(service, 0o750)  # root's, group root: nobody is not in it
    own = os.path.join(devices, "own")
    os.mkdir(own, 0o700)
    os.chown(own, nobody.pw_uid, nobody.pw_gid)
    os.chmod(devices, 0o755)
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "DQ4410_DEVICE_DIR": own, "DQ4410_SERVICE_DIR": service,
           "DQ4410_LIBRARY": os.environ.get("DQ4410_LIBRARY", "")}
    as_nobody = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups", CLI, "list"]
    r = subprocess.run(as_nobody, capture_output=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "no DQ4410 card found\n"
    assert r.stderr.decode() == (f"dq4410: the card service's directory {service} is there, but this user "
                                 f"(nobody) may not use it: it serves the members of group root "
                                 f"(usermod -aG root nobody, then log in again)\n")
    # A member of the group is not told so.
    os.chown(own, nobody.pw_uid, 0)
    r = subprocess.run(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--groups=0", CLI, "list"],
                       capture_output=True, timeout=60, env=env)
    assert r.stdout.decode() == "no DQ4410 card found\n" and r.stderr == b"", r.stderr
