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


    def op_raw(self, action, channel=0, code=0):
        """What changes the card for every program, sent raw on this
        program's handle without any claim: the raw call's result (1 or 0)."""
        import ctypes
        from dq4410 import _library
        lib = ctypes.CDLL(_library.library_path())
        handle = self.card.handle
        n = ctypes.c_uint(0)
        for name in ("BulkWrite", "USB_Reset", "SetInterface"):
            getattr(lib, name).restype = ctypes.c_int32
        if action == "reset":
            return lib.USB_Reset(handle)
        if action == "interface":
            return lib.SetInterface(handle, ctypes.c_uint(0))
        if action == "stop":
            packet = (ctypes.c_uint8 * 2)(3, 0)
        elif action == "record":
            # 16 channels at 1 000 scans/s (divider 2500)
            packet = (ctypes.c_uint8 * 18)(2, 0, 15, 0x10, 1, 0xC4, 0x09)
        else:  # a DAC range and data word for the channel
            ok = 1
            for word in ((1 << 19) | (channel << 16), (channel << 16) | (code << 4)):
                p = (ctypes.c_uint8 * 512)(1, *word.to_bytes(4, "little"))
                ok &= lib.BulkWrite(handle, ctypes.c_uint(1), p, ctypes.c_uint(512), ctypes.byref(n))
            return ok
        return lib.BulkWrite(handle, ctypes.c_uint(0), packet, ctypes.c_uint(len(packet)), ctypes.byref(n))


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
