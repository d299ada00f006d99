import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from sshd_server import SshServer  # noqa: E402


@pytest.fixture
def sshd():
    server = SshServer()
    yield server
    print(open(server.log).read()[-3000:])
    server.close()
