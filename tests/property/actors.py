"""Who makes the calls in the property test: two threads of this process and a
second process (peer.py), each call bounded by a deadline.

A call that outlives its deadline is a hang: the test fails with every
thread's stack. A dq4410.Error is an outcome the test judges; any other
exception propagates as a failure of the library or package.
"""

import concurrent.futures
import faulthandler
import json
import os
import queue
import select
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass

import dq4410

# Generous: the longest bounded wait a step meets is a 2 s pipe time-out or a
# 1..3 s read time-out, on a machine that may be shared by many builds.
DEADLINE = float(os.environ.get("DQ4410_PROPERTY_DEADLINE", "25"))


class Hang(AssertionError):
    pass


@dataclass
class Outcome:
    """What a call gave: its value, or the library's status code when it failed."""
    value: object = None
    code: int = None
    text: str = ""
    excused: bool = False  # an error the documented behaviour allows at this point

    @property
    def ok(self):
        return self.code is None

    def __str__(self):
        return f"ok {self.value!r}" if self.ok else f"error {self.code} ({self.text})"


def stacks():
    """Every thread's Python stack, for the report of a hang."""
    with tempfile.TemporaryFile("w+") as f:
        faulthandler.dump_traceback(f, all_threads=True)
        f.seek(0)
        return f.read()


class ThreadActor:
    """A thread that runs the calls given to it one after the other."""

    def __init__(self, name):
        self.name = name
        self._queue = queue.Queue()
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            item = self._queue.get()
            if item is None:
                return
            fn, future = item
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(fn())
            except BaseException as e:  # handed to whoever waits for the call
                future.set_exception(e)

    def submit(self, fn):
        future = concurrent.futures.Future()
        self._queue.put((fn, future))
        return future

    def call(self, fn, what):
        return wait(self.submit(fn), f"{self.name}: {what}")

    def stop(self):
        """End the thread; False when it is still stuck in a call."""
        self._queue.put(None)
        self._thread.join(DEADLINE)
        return not self._thread.is_alive()


def wait(future, what, deadline=DEADLINE):
    """The outcome of a submitted call; Hang when it takes longer than the deadline."""
    try:
        return Outcome(value=future.result(timeout=deadline))
    except concurrent.futures.TimeoutError:
        raise Hang(f"{what} did not return within {deadline} s\n{stacks()}") from None
    except dq4410.Error as e:
        return Outcome(code=e.code, text=e.text)


class PeerProcess:
    """The second process: peer.py, driven by JSON lines."""

    SCRIPT = os.path.join(os.path.dirname(__file__), "peer.py")

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, self.SCRIPT], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)

    def alive(self):
        return self.process.poll() is None

    def call(self, op, **args):
        order = dict(op=op, **args)
        try:
            self.process.stdin.write(json.dumps(order) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # judged below from its end
        if not select.select([self.process.stdout], [], [], DEADLINE)[0]:
            self.kill()
            raise Hang(f"peer process: {order} did not return within {DEADLINE} s")
        line = self.process.stdout.readline()
        if not line:
            status = self.process.wait()
            raise AssertionError(f"peer process ended (status {status}) during {order}")
        answer = json.loads(line)
        if answer["ok"]:
            return Outcome(value=answer["value"])
        if answer["code"] is None:
            raise AssertionError(f"peer process: {order} raised {answer['text']}")
        return Outcome(code=answer["code"], text=answer["text"])

    def kill(self):
        if self.alive():
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass

    def stop(self):
        if self.alive():
            try:
                self.process.stdin.close()
                self.process.wait(DEADLINE)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.kill()
