import os
import sys

import pytest

# The simulator helper lives with the other test support.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
# The package under test: this checkout's, not an installed one.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from dq4410_sim import Simulator  # noqa: E402


@pytest.fixture
def sim():
    s = Simulator(cards=1)
    yield s
    s.stop()
