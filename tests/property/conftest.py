import os
import sys

from hypothesis import HealthCheck, settings

here = os.path.dirname(__file__)
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))  # dq4410_sim
sys.path.insert(0, os.path.join(here, "..", "..", "python"))  # this checkout's package

from report import DEPTHS, FAILURES, RULE_COUNTS, WALKS  # noqa: E402

# Every step runs against a card paced in real time: no per-example deadline,
# no example database in the source tree, and the reproducing blob printed.
_common = dict(deadline=None, database=None, print_blob=True,
               suppress_health_check=list(HealthCheck))
# short: part of ./dev test. long: on demand, for as long as it takes.
settings.register_profile("short", max_examples=20, stateful_step_count=30, **_common)
settings.register_profile("long", max_examples=100, stateful_step_count=60, **_common)
PROFILE_VARIABLE = "DQ4410_PROPERTY_PROFILE"


def pytest_configure(config):
    # --hypothesis-profile wins over the variable.
    if not config.getoption("--hypothesis-profile", default=None):
        settings.load_profile(os.environ.get(PROFILE_VARIABLE, "short"))


def pytest_terminal_summary(terminalreporter):
    write = terminalreporter.write_line
    write("rules run: " + ", ".join(f"{name} {n}" for name, n in RULE_COUNTS.most_common()))
    if DEPTHS:
        steps = [d[0] for d in DEPTHS]
        buckets = [(1, 5), (6, 20), (21, 100), (101, None)]
        shown = ", ".join(f"{lo}{'+' if hi is None else f'-{hi}'} steps: {n}" for lo, hi in buckets
                          if (n := sum(lo <= x and (hi is None or x <= hi) for x in steps)))
        write(f"sequences: {len(steps)} ({shown}); blocks read in one: at most {max(d[1] for d in DEPTHS)}")
    for seed, steps in WALKS:
        write(f"random walk: DQ4410_WALK_SEED={seed} DQ4410_WALK_STEPS={steps}")
    for failure in FAILURES:
        write("failure met: " + failure)
