"""A private dq4410-simd for one Python test (the Python twin of sim_fixture.h).

    sim = Simulator(cards=1)          # fresh private directory, DQ4410_DEVICE_DIR set
    sim.simctl("set", "0", "ai0=counter")
    sim.stop()

The programs come from $DQ4410_SIMD / $DQ4410_SIMCTL (CTest sets them).
"""

import os
import select
import shutil
import subprocess
import tempfile
import time


def program(variable):
    path = os.environ.get(variable)
    if not path:
        raise RuntimeError(f"{variable} is not set (run the tests through ctest)")
    return path


def end_process(process, seconds=10):
    """Ends a child program: SIGTERM, and SIGKILL when it has not gone within
    `seconds`; always reaped."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Simulator:
    def __init__(self, cards=1, fast=False):
        # Socket paths must stay short: /tmp, not a long TMPDIR.
        self.dir = tempfile.mkdtemp(prefix="dq4410-py-", dir="/tmp")
        argv = [program("DQ4410_SIMD"), "--dir", self.dir, "--cards", str(cards)]
        if fast:
            argv.append("--fast")
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        seen = b""
        deadline = time.monotonic() + 20
        while b"ready\n" not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                self.stop()
                raise RuntimeError("dq4410-simd did not get ready: " + seen.decode(errors="replace"))
            chunk = os.read(self.process.stdout.fileno(), 256)
            if not chunk:
                self.stop()
                raise RuntimeError("dq4410-simd ended before ready: " + seen.decode(errors="replace"))
            seen += chunk
        os.environ["DQ4410_DEVICE_DIR"] = self.dir

    def simctl(self, *args):
        """dq4410-simctl --dir <dir> args...: its output; raises when it fails."""
        r = subprocess.run([program("DQ4410_SIMCTL"), "--dir", self.dir, *args],
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"simctl {' '.join(args)}: {r.stdout}{r.stderr}")
        return r.stdout

    def state(self, card=0):
        import json
        return json.loads(self.simctl("state", str(card)))

    def stop(self):
        end_process(self.process)
        if self.process.stdout:
            self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def counter_faults(codes, first_channel=0):
    """For (channels × scans) codes of the `counter` signal: a list of what is
    wrong (empty when every channel counts up by one per scan, mod 8192, and
    channel c sits c × 512 above the first: nothing lost, repeated or mixed)."""
    import numpy as np
    codes = np.asarray(codes, dtype=np.int64)
    faults = []
    steps = np.diff(codes, axis=1) % 8192
    bad = np.argwhere(steps != 1)
    if bad.size:
        faults.append(f"{len(bad)} steps other than +1, first at channel row/scan {bad[0].tolist()}")
    offsets = (codes - codes[0]) % 8192
    for row in range(codes.shape[0]):
        if np.any(offsets[row] != (row * 512) % 8192):
            faults.append(f"row {row} is not {row * 512} above the first channel")
    return faults
