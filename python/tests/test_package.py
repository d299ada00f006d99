"""The package as users meet it: Ctrl-C, finding the library, help()."""

import inspect
import os
import pathlib
import pydoc
import shutil
import signal
import subprocess
import sys
import typing

import pytest

import dq4410

PACKAGE = pathlib.Path(dq4410.__file__).parent


@pytest.mark.parametrize("rate", [None, 1000])
def test_ctrl_c_ends_a_read_waiting_for_its_samples(sim, rate):
    """A read waiting for a trigger that never comes ends at Ctrl-C, not at
    its time-out two minutes later."""
    sim.simctl("set", "0", "trigger=0")
    script = (
        "import sys, time, dq4410\n"
        "card = dq4410.open(0)\n"
        f"card.ai.configure(channels=0, rate={rate}, trigger='rising')\n"
        "print('reading', flush=True)\n"
        "started = time.monotonic()\n"
        "try:\n"
        "    card.ai.read(100, timeout=120)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted after %.1f s' % (time.monotonic() - started), flush=True)\n"
        "    card.close()\n"
        "    sys.exit(0)\n"
        "sys.exit('read returned')\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, "PYTHONPATH": str(PACKAGE.parent)})
    try:
        assert child.stdout.readline().strip() == "reading"
        import time
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.startswith("interrupted after"), out
    if rate:
        assert sim.state()["running"] is False  # the timed run was stopped


def system_has_the_library():
    """Whether the dynamic linker alone finds a library (asked in a fresh
    process: this one has loaded the build's already)."""
    r = subprocess.run([sys.executable, "-c", f"import ctypes; ctypes.CDLL({dq4410._library.SONAME!r})"],
                       capture_output=True, timeout=60)
    return r.returncode == 0


@pytest.fixture
def installed(tmp_path):
    """`cmake --install` of this build into a scratch prefix, and the package
    copied elsewhere, as pip would put it."""
    if system_has_the_library():
        pytest.skip("a DQ4410 library is installed on this system: it would be found first")
    build = pathlib.Path(os.environ["DQ4410_LIBRARY"]).resolve().parents[1]
    cmake = shutil.which("cmake")
    if not cmake or not (build / "cmake_install.cmake").exists():
        pytest.skip("needs cmake and the build tree")
    prefix = tmp_path / "prefix"
    r = subprocess.run([cmake, "--install", str(build), "--prefix", str(prefix)], capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    site = tmp_path / "site"
    shutil.copytree(PACKAGE, site / "dq4410")
    env = {k: v for k, v in os.environ.items() if k not in ("DQ4410_LIBRARY", "PKG_CONFIG_PATH")}
    env["PYTHONPATH"] = str(site)
    return prefix, env


def run_python(code, env):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)


def test_a_pip_installed_package_finds_a_cmake_installed_library(sim, installed):
    prefix, env = installed
    pc = list(prefix.glob("lib*/**/pkgconfig/dq4410.pc"))
    assert pc, "no dq4410.pc installed"
    env["PKG_CONFIG_PATH"] = str(pc[0].parent)
    r = run_python("import dq4410; print(dq4410.library_path()); print(dq4410.device_count())", env)
    assert r.returncode == 0, r.stderr
    path, count = r.stdout.split()
    assert pathlib.Path(path).resolve().is_relative_to(prefix.resolve()) and count == "1"


def test_a_library_not_found_names_the_variable(installed):
    _, env = installed
    r = run_python("import dq4410; dq4410.device_count()", env)
    assert r.returncode != 0 and "OSError" in r.stderr and "DQ4410_LIBRARY" in r.stderr, r.stderr
    env["DQ4410_LIBRARY"] = "/nonexistent/libDQ4410_64.so"
    r = run_python("import dq4410; dq4410.device_count()", env)
    assert "DQ4410_LIBRARY" in r.stderr and "/nonexistent/libDQ4410_64.so" in r.stderr, r.stderr


def public_callables():
    for name in dq4410.__all__:
        obj = getattr(dq4410, name)
        if inspect.isclass(obj):
            yield name, obj
            for member, value in vars(obj).items():
                if not member.startswith("_") and (inspect.isfunction(value) or isinstance(value, property)):
                    yield f"{name}.{member}", value
        elif callable(obj):
            yield name, obj


def test_help_shows_a_docstring_for_everything_public():
    missing = [name for name, obj in public_callables() if not (obj.__doc__ or "").strip()]
    assert missing == []
    page = pydoc.render_doc(dq4410.AnalogInput)
    assert "trigger" in page and "order=\"scans\"" in page and "channels × scans" in page


def test_type_hints_and_py_typed():
    assert (PACKAGE / "py.typed").exists()
    assert "py.typed" in (PACKAGE.parent / "pyproject.toml").read_text()
    hints = typing.get_type_hints(dq4410.AnalogInput.read)
    assert hints["scans"] is int and "return" in hints
    assert typing.get_type_hints(dq4410.open)["return"] is dq4410.Card
