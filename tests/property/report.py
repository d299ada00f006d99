"""What the property test counts during a session, printed at its end."""

import collections

RULE_COUNTS = collections.Counter()  # rule name → how often it ran
WALKS = []  # (seed, steps) of each random walk
FAILURES = []  # the first failures met, with the steps before them
DEPTHS = []  # (steps, blocks read) of each sequence
