"""The test sshd (tests/support/sshd_server.py): a real OpenSSH server on
loopback, reached with a client set-up of its own, through which one
ControlMaster connection forwards Unix sockets."""

import os
import select
import socket
import struct
import subprocess
import threading
import time

import pytest


class PeerRecorder:
    """A Unix socket that answers each connection with "hi" and records the
    peer's process id (SO_PEERCRED), as the card service checks it."""

    def __init__(self, path):
        self.path = path
        self.pids = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            self.pids.append(struct.unpack("3i", creds)[0])
            conn.sendall(b"hi")
            threading.Thread(target=lambda c=conn: (c.recv(1), c.close()), daemon=True).start()

    def close(self):
        self.sock.close()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting for " + what)
        time.sleep(0.02)


def test_a_command_runs_through_the_server_with_the_client_set_up_alone(sshd):
    r = sshd.ssh("echo", "through", "$((6*7))")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"through 42\n"
    # The client names the server by its alias only, with its own keys and
    # known hosts; the server listens on loopback.
    config = open(sshd.config).read()
    assert f"Host {sshd.host}\n" in config and "HostName 127.0.0.1\n" in config
    # A wrong host key is refused: the known_hosts file is the one checked.
    with open(sshd.known_hosts, "w") as f:
        f.write(f"{sshd.host} ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPz8v7bGZ6o5d3Lq9b3YdKzMpl0Wq0p1Ew5cZ0c9hQ2X\n")
    assert sshd.ssh("true").returncode == 255


def test_one_master_forwards_every_connection_from_one_server_process(sshd):
    work = sshd.dir
    remote = PeerRecorder(os.path.join(work, "remote.sock"))
    control = os.path.join(work, "ctl")
    master = subprocess.Popen(["ssh", *sshd.ssh_args(), "-o", "ControlMaster=yes", "-o",
                               f"ControlPath={control}", "-o", "ControlPersist=no", "-N", sshd.host],
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        def master_up():
            return subprocess.run(["ssh", *sshd.ssh_args(), "-o", f"ControlPath={control}", "-O", "check",
                                   sshd.host], capture_output=True).returncode == 0
        wait_for(master_up, 20, "the master connection")
        local = os.path.join(work, "local.sock")
        r = subprocess.run(["ssh", *sshd.ssh_args(), "-o", f"ControlPath={control}", "-O", "forward",
                            "-L", f"{local}:{remote.path}", sshd.host], capture_output=True)
        assert r.returncode == 0, r.stderr
        clients = []
        for _ in range(3):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.connect(local)
            c.settimeout(10)
            assert c.recv(2) == b"hi"
            clients.append(c)
        # Every forwarded connection reaches the far side from one process,
        # the server's process of that one ssh connection.
        assert len(set(remote.pids)) == 1, remote.pids
        assert remote.pids[0] in sshd.sessions()

        # The link dies: the forwarded connections end at once, the master too.
        sshd.kill_sessions()
        start = time.monotonic()
        for c in clients:
            ready, _, _ = select.select([c], [], [], 3)
            assert ready and c.recv(1) == b""
        master.wait(3)
        assert time.monotonic() - start < 3
    finally:
        if master.poll() is None:
            master.kill()
            master.wait()
        remote.close()
