"""dq4410(1) as man shows it: every command with each of its options, and the
sections a user looks for (EXIT STATUS, ENVIRONMENT, EXAMPLES, SEE ALSO)."""

import os
import re
import shutil
import subprocess

import pytest

CLI = os.environ.get("DQ4410_CLI", "dq4410")
PAGE = os.path.join(os.path.dirname(os.path.abspath(CLI)), "..", "man", "man1", "dq4410.1.gz")
COMMANDS = [["list"], ["read"], ["record"], ["dat", "info"], ["dat", "export"], ["ao"], ["dio", "read"],
            ["dio", "write"]]


@pytest.fixture(scope="module")
def page():
    if not os.path.exists(PAGE):
        pytest.skip("built without help2man")
    man = shutil.which("man")
    assert man, "man (package man-db) shows the page"
    r = subprocess.run([man, "-l", "-P", "cat", PAGE], capture_output=True, timeout=60,
                       env={**os.environ, "MANWIDTH": "200", "LC_ALL": "C.UTF-8", "MAN_KEEP_FORMATTING": ""})
    assert r.returncode == 0, r.stderr
    return re.sub(r".\x08", "", r.stdout.decode("utf-8"))


def options_of(command):
    r = subprocess.run([CLI, *command, "--help"], capture_output=True, timeout=60, env={**os.environ, "LC_ALL": "C"})
    assert r.returncode == 0
    return set(re.findall(r"^\s+(-[\w,-]+)", r.stdout.decode(), re.M)) - {"-h,--help"}


@pytest.mark.parametrize("section", ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                                     "EXAMPLES", "SEE ALSO"])
def test_the_page_has_the_section(page, section):
    assert re.search(rf"^{section}$", page, re.M), section


@pytest.mark.parametrize("command", COMMANDS, ids=[" ".join(c) for c in COMMANDS])
def test_every_command_and_its_options_are_on_the_page(page, command):
    name = "dq4410 " + " ".join(command)
    at = re.search(rf"^\s*{name}:$", page, re.M)
    assert at, name
    # The options up to the next command's name.
    rest = page[at.end():]
    following = re.search(r"^\s*dq4410 [\w ]+:$|^EXIT STATUS$", rest, re.M)
    part = rest[:following.start()] if following else rest
    for option in options_of(command):
        assert option in part, (name, option)


def test_the_exit_statuses_and_the_variables_are_explained(page):
    status = page.split("EXIT STATUS", 1)[1].split("ENVIRONMENT", 1)[0]
    for code in ("0", "1", "2"):
        assert re.search(rf"^\s+{code}\s*$", status, re.M) or re.search(rf"^\s+{code}\s+\S", status, re.M), code
    environment = page.split("\nENVIRONMENT", 1)[1].split("\nEXAMPLES", 1)[0]
    for variable in ("DQ4410_BACKEND", "DQ4410_DEVICE_DIR", "DQ4410_SERVICE_DIR", "DQ4410_LOCK_DIR", "LANG"):
        assert variable in environment, variable
    assert "dq4410-simd(1)" in page.split("SEE ALSO", 1)[1]
