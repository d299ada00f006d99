"""The second process of the property test: drives the card through the
dq4410 package on the orders of the test, one JSON line in, one JSON line out.

    {"op": "open", "dir": "/tmp/dq4410-py-x", "index": 0}  ->  {"ok": true}
    {"op": "ai_configure", "first": 0, "last": 1, "rate": 5000}  ->  {"ok": false, "code": -20035, ...}

Each answer says whether the call worked, else the library's code (or the
Python exception); a read answers what was wrong with its counter codes.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))

import dq4410  # noqa: E402
from dq4410_sim import counter_faults  # noqa: E402


class Peer:
    def __init__(self):
        self.card = None

    def op_open(self, dir, index):
        os.environ["DQ4410_DEVICE_DIR"] = dir
        self.card = dq4410.open(index)

    def op_close(self):
        card, self.card = self.card, None
        if card is not None:
            card.close()

    def op_ai_configure(self, first, last, rate):
        self.card.ai.configure(channels=range(first, last + 1), rate=rate)

    def op_read(self, scans):
        codes = self.card.ai.read(scans, raw=True, timeout=3.0)
        faults = counter_faults(codes) if codes.shape[1] else []
        return {"scans": int(codes.shape[1]), "faults": faults}

    def op_ao_configure(self, channel):
        self.card.ao[channel].configure()

    def op_ao_write(self, channel, volts):
        self.card.ao[channel].write(volts, timeout=1.0)

    def op_dio(self, mask):
        self.card.dio.write(mask)
        return self.card.dio.read()


def main():
    peer = Peer()
    for line in sys.stdin:
        order = json.loads(line)
        op = order.pop("op")
        try:
            value = getattr(peer, "op_" + op)(**order)
            answer = {"ok": True, "value": value}
        except dq4410.Error as e:
            answer = {"ok": False, "code": e.code, "text": str(e)}
        except Exception as e:  # reported to the test, which judges it
            answer = {"ok": False, "code": None, "text": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
