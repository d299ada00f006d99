"""The README's install example, as a new user runs it: its build folder is
none of ./dev's (a -DDQ4410_BUILD_32=OFF cached in build/ would silently
drop the 32-bit tests of every later ./dev test), and its prefix is never
taken by Python for the dq4410 package, while the PYTHONPATH it sets finds
the installed one."""

import os
import re
import shlex
import subprocess
import sys

import pytest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


def install_section():
    text = open(os.path.join(TOP, "README.md"), encoding="utf-8").read()
    return text.split("\n## Install\n", 1)[1].split("\n### ", 1)[0]


def commands():
    return [line.strip() for line in install_section().splitlines() if line.startswith("    ")]


def option(words, name):
    for i, w in enumerate(words):
        if w == name:
            return words[i + 1]
        if w.startswith(name) and name.startswith("-D"):
            return w[len(name):]
    return None


def dev_build_folders():
    dev = open(os.path.join(TOP, "dev"), encoding="utf-8").read()
    return set(re.findall(r"\$\{BUILD_DIR:-([\w.-]+)\}", dev))


def configure_line():
    lines = [shlex.split(c) for c in commands() if c.startswith("cmake -G") or c.startswith("cmake -B")]
    assert lines, "no configure line in the README's Install section"
    return lines[0]


def test_the_example_builds_in_a_folder_of_its_own():
    words = configure_line()
    folder = option(words, "-B")
    assert folder and folder not in dev_build_folders() | {"build"}, folder
    assert "build" in dev_build_folders()
    # The same folder is built and installed.
    assert f"cmake --build {folder}" in commands() and f"cmake --install {folder}" in commands()


def prefix_of_the_example():
    prefix = option(configure_line(), "-DCMAKE_INSTALL_PREFIX=")
    assert prefix and prefix.startswith("$HOME/"), prefix
    return prefix


def test_every_command_of_the_section_names_the_same_prefix():
    prefix = prefix_of_the_example()
    named = set(re.findall(r"\$HOME/[\w.-]+", install_section()))
    assert named == {prefix}, named


def test_python_started_in_home_takes_the_installed_package_not_the_prefix(tmp_path):
    home = tmp_path / "home"
    prefix = prefix_of_the_example().replace("$HOME", str(home))
    site = os.path.join(prefix, "lib", "python3", "dist-packages")
    os.makedirs(site)
    os.symlink(os.path.join(TOP, "python", "dq4410"), os.path.join(site, "dq4410"))
    (home / "bin").mkdir()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["HOME"] = str(home)
    probe = "import dq4410; print(getattr(dq4410, '__file__', None))"
    # Without the README's PYTHONPATH: no dq4410 at all, never an empty one.
    r = subprocess.run([sys.executable, "-c", probe], cwd=home, env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode != 0 and "ModuleNotFoundError" in r.stderr, (r.stdout, r.stderr)
    # With it (as the example exports it): the installed package.
    exports = [c for c in commands() if c.startswith("export PYTHONPATH=")]
    assert exports, "the example does not say where Python finds the package"
    env["PYTHONPATH"] = exports[0].split("=", 1)[1].replace("$HOME", str(home))
    r = subprocess.run([sys.executable, "-c", probe], cwd=home, env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == os.path.join(site, "dq4410", "__init__.py")
