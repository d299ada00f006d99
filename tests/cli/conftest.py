import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from dq4410_sim import Simulator  # noqa: E402


@pytest.fixture
def sim():
    s = Simulator(cards=1)
    yield s
    s.stop()
