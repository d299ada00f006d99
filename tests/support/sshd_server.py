"""A real OpenSSH server on loopback for one test, and a client set-up of its own.

    server = SshServer()               # sshd on 127.0.0.1:<free port>, its own keys
    subprocess.run(["ssh", *server.ssh_args(), server.host, "true"])
    server.kill_sessions()             # every connection dies; the server listens on
    server.stop(); server.start()      # down, then back on the same port
    server.close()                     # stopped, its directory removed

Debian's /usr/sbin/sshd runs as the test's user (-D -e, a private config),
on 127.0.0.1 only, with a host key and an authorized_keys file that
ssh-keygen makes in the server's private directory. The client side is a
config file of its own (`ssh -F`, so neither ~/.ssh nor /etc/ssh/ssh_config
is read) naming the host alias `server.host`, the client key, a known_hosts
file holding the server's key, no agent and no password. Nothing of the
system's or the user's ssh settings is read or changed.

Run as root, sshd wants its privilege-separation directory /run/sshd; when
that is missing, sshd is started in a mount namespace of its own
(unshare -m) with a private /run that holds it, so the system's /run is left
alone (where no namespace can be made, /run/sshd is made as Debian's
ssh.service makes it). The sessions then see that private /run too: keep what a test serves
remotely out of /run (the tests use /tmp).

As a program, for test and benchmark programs in any language:

    python3 sshd_server.py     prints "host NAME", "config PATH", "port N",
                               "dir PATH" and "ready", then serves until its
                               standard input closes or it gets SIGTERM.
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SSHD = "/usr/sbin/sshd"


def _descendants(pid):
    """The process ids below `pid` (children, their children, ...)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces: the fields follow its last ')'.
        fields = stat[stat.rfind(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SshServer:
    host = "dq4410-test-sshd"  # the alias the client config names

    def __init__(self, start=True):
        # Socket paths must stay short: /tmp, not a long TMPDIR.
        self.dir = tempfile.mkdtemp(prefix="dq4410-ssh-", dir="/tmp")
        self.port = None
        self.process = None
        self._no_namespace = False
        self.log = os.path.join(self.dir, "sshd.log")
        self.host_key = os.path.join(self.dir, "host_ed25519")
        self.client_key = os.path.join(self.dir, "client_ed25519")
        self.config = os.path.join(self.dir, "ssh_config")
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        for key, comment in ((self.host_key, "dq4410 test host"), (self.client_key, "dq4410 test client")):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", key],
                           check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        shutil.copyfile(self.client_key + ".pub", os.path.join(self.dir, "authorized_keys"))
        with open(self.host_key + ".pub") as f:
            host_public = f.read().split()
        with open(self.known_hosts, "w") as f:
            f.write(f"{self.host} {host_public[0]} {host_public[1]}\n")
        try:
            if start:
                self.start()
        except BaseException:
            self.close()
            raise

    # ---- the client's side ----------------------------------------------------------

    def ssh_args(self):
        """What ssh needs to reach this server as `self.host` (and nothing else)."""
        return ["-F", self.config]

    def ssh(self, *command, timeout=30, **kw):
        """ssh to the server and run `command` there (a subprocess.run result)."""
        return subprocess.run(["ssh", *self.ssh_args(), self.host, *command], capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=timeout, **kw)

    def _write_client_config(self):
        user = pwd.getpwuid(os.geteuid()).pw_name
        with open(self.config, "w") as f:
            f.write(f"""Host {self.host}
  HostName 127.0.0.1
  Port {self.port}
  User {user}
  IdentityFile {self.client_key}
  IdentitiesOnly yes
  IdentityAgent none
  HostKeyAlias {self.host}
  UserKnownHostsFile {self.known_hosts}
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  UpdateHostKeys no
  BatchMode yes
  PasswordAuthentication no
  KbdInteractiveAuthentication no
  ConnectTimeout 10
  LogLevel ERROR
""")

    # ---- the server ---------------------------------------------------------------

    def _write_server_config(self):
        path = os.path.join(self.dir, "sshd_config")
        with open(path, "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {self.host_key}
AuthorizedKeysFile {os.path.join(self.dir, "authorized_keys")}
PidFile none
UsePAM no
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PermitUserRC no
PermitUserEnvironment no
AllowStreamLocalForwarding yes
AllowTcpForwarding local
X11Forwarding no
PrintMotd no
LogLevel VERBOSE
""")
        return path

    def _command(self, config):
        command = [SSHD, "-D", "-e", "-f", config]
        if os.geteuid() == 0 and not os.path.isdir("/run/sshd") and not self._no_namespace:
            command = ["unshare", "-m", "sh", "-c",
                       "mount -t tmpfs -o mode=0755 dq4410-test-run /run && mkdir -m 0755 /run/sshd && "
                       'exec "$@"', "sh", *command]
        return command

    def start(self, timeout=20):
        """Starts sshd (again on the port it had, when it ran before) and waits
        until it listens."""
        if self.process and self.process.poll() is None:
            return
        keep_port = self.port is not None
        for _ in range(5):
            if not keep_port:
                self.port = _free_port()
            self._write_client_config()
            config = self._write_server_config()
            log = open(self.log, "ab")
            self.process = subprocess.Popen(self._command(config), stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=log, start_new_session=True)
            log.close()
            deadline = time.monotonic() + timeout
            listening = f"Server listening on 127.0.0.1 port {self.port}.".encode()
            while time.monotonic() < deadline and self.process.poll() is None:
                with open(self.log, "rb") as f:
                    if listening in f.read():
                        return
                time.sleep(0.02)
            self.stop()
            # No mount namespace to be had (a container without the right to
            # make one): the directory sshd wants, as Debian's ssh.service
            # makes it (an empty root directory, 0755).
            with open(self.log, "rb") as f:
                if b"unshare:" in f.read() and not self._no_namespace:
                    self._no_namespace = True
                    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
                    continue
            # A port taken meanwhile by another program: try another (a restart
            # on its old port waits for the old one to be free).
            if keep_port:
                time.sleep(0.5)
        with open(self.log, "rb") as f:
            raise RuntimeError("sshd did not start: " + f.read().decode(errors="replace")[-2000:])

    def sessions(self):
        """The process ids of the server's connections (and what runs in them)."""
        return _descendants(self.process.pid) if self.process and self.process.poll() is None else []

    def kill_sessions(self):
        """Kills every connection's processes at once (SIGKILL): their
        clients see the link die. The server goes on listening."""
        for pid in self.sessions():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stop(self):
        """Kills the server and every connection it serves."""
        if not self.process:
            return
        if self.process.poll() is None:
            self.kill_sessions()
            self.process.kill()
        self.process.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    server = SshServer()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        print(f"host {server.host}\nconfig {server.config}\nport {server.port}\ndir {server.dir}\nready",
              flush=True)
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        server.close()


if __name__ == "__main__":
    main()
