"""The Python side of bench_python_stream: streams card CARD (16 channels ×
15 625 samples/s, counter signal) for SECONDS, converting every block to volts
as stream() does, and prints one line: scans lost repeated misplaced errors
cpu-seconds wall-seconds, the last two over the stream alone (the
interpreter's start and imports are not part of it)."""

import resource
import sys
import time

import numpy as np

import dq4410


def main():
    card_index, seconds = int(sys.argv[1]), float(sys.argv[2])
    rate, block = 15625, 2048
    want = int(seconds * rate)
    scans = lost = repeated = misplaced = errors = 0
    expect = None
    offsets = (np.arange(16, dtype=np.uint32) * 512)[:, None]

    def cpu():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime + u.ru_stime

    with dq4410.open(card_index) as card:
        card.ai.configure(channels=range(16), range="±10V", rate=rate)
        cpu0, wall0 = cpu(), time.monotonic()
        try:
            for codes in card.ai.stream(block, raw=True):
                card.ai.to_volts(codes)  # what a stream of volts costs
                # Unsigned arithmetic masked to 13 bits: the counter's modulo, cheaply.
                first = codes[0]
                steps = np.diff(first) & 0x1FFF
                if expect is not None:
                    steps = np.concatenate((((first[:1] - np.uint32(expect)) + 1) & 0x1FFF, steps))
                jumps = steps[steps != 1].astype(np.int64)
                ahead = (jumps >= 2) & (jumps <= 4096)
                lost += int(np.sum(jumps[ahead] - 1))
                repeated += int(np.sum((8193 - jumps[~ahead]) % 8192))
                misplaced += int(np.count_nonzero((codes - first - offsets) & 0x1FFF))
                expect = (int(first[-1]) + 1) % 8192
                scans += codes.shape[1]
                if scans >= want:
                    break
        except dq4410.Error as e:
            print(f"stream failed: {e}", file=sys.stderr)
            errors += 1
        cpu1, wall1 = cpu(), time.monotonic()
    print(scans, lost, repeated, misplaced, errors, f"{cpu1 - cpu0:.3f}", f"{wall1 - wall0:.3f}", flush=True)


if __name__ == "__main__":
    main()
