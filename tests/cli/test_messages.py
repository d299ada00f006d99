"""dq4410 speaks the user's language: English in the C locale and in English
locales, Chinese in Chinese ones (UTF-8 or GBK), the status code always, and
never a '?' for a character the terminal cannot show. The locales are made
as locale-gen makes them for a user, into a private folder (LOCPATH)."""

import ctypes
import os
import re
import shutil
import subprocess
import sys

import pytest

CLI = os.environ.get("DQ4410_CLI", "dq4410")
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
LOCALE_VARIABLES = ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG")


@pytest.fixture(scope="module")
def locpath(tmp_path_factory):
    localedef = shutil.which("localedef")
    assert localedef, "localedef (package libc-bin) is needed to make the locales"
    folder = tmp_path_factory.mktemp("locales")
    for name, source, charset in [("en_US.UTF-8", "en_US", "UTF-8"),
                                  ("zh_CN.UTF-8", "zh_CN", "UTF-8"),
                                  ("zh_CN.GBK", "zh_CN", "GBK")]:
        subprocess.run([localedef, "-i", source, "-f", charset, str(folder / name)],
                       check=True, capture_output=True)
    return str(folder)


def run_in(locale_env, locpath, *args):
    env = {k: v for k, v in os.environ.items() if k not in LOCALE_VARIABLES}
    env.update(locale_env, LOCPATH=locpath)
    return subprocess.run([CLI, *args], capture_output=True, timeout=60, env=env)


ENGLISH_NO_CARD = b"dq4410: no such card (-20001): card 4\n"
CHINESE_NO_CARD = "dq4410: 没有设备板卡 (-20001): 板卡 4\n"


@pytest.mark.parametrize("locale_env", [
    {"LC_ALL": "C"},
    {"LANG": "C", "LANGUAGE": "zh_CN"},   # as C programs do: LANGUAGE is not asked in C
    {"LANG": "en_US.UTF-8"},
    {},                                   # nothing set at all
], ids=["C", "C+LANGUAGE", "en_US.UTF-8", "unset"])
def test_english(sim, locpath, locale_env):
    r = run_in(locale_env, locpath, "read", "-d", "4")
    assert r.returncode == 1
    assert r.stderr == ENGLISH_NO_CARD


@pytest.mark.parametrize("locale_env, encoding", [
    ({"LANG": "zh_CN.UTF-8"}, "utf-8"),
    ({"LANG": "zh_CN.GBK"}, "gbk"),
    ({"LANG": "en_US.UTF-8", "LANGUAGE": "zh_CN"}, "utf-8"),
], ids=["zh_CN.UTF-8", "zh_CN.GBK", "en_US.UTF-8+LANGUAGE"])
def test_chinese(sim, locpath, locale_env, encoding):
    r = run_in(locale_env, locpath, "read", "-d", "4")
    assert r.returncode == 1
    assert r.stderr.decode(encoding) == CHINESE_NO_CARD


def test_the_tool_s_own_texts_too(locpath):
    r = run_in({"LANG": "zh_CN.UTF-8"}, locpath, "lst")
    assert r.returncode == 2
    assert r.stderr.decode("utf-8").startswith("dq4410：未知命令“lst”；可用的命令：list, read")
    r = run_in({"LC_ALL": "C"}, locpath, "lst")
    assert r.returncode == 2
    assert r.stderr.startswith(b"dq4410: unknown command 'lst'; the commands are: list, read")
    r = run_in({"LANG": "zh_CN.GBK"}, locpath, "read", "-c", "16")
    assert r.returncode == 2
    assert r.stderr.decode("gbk") == "dq4410: 通道“16”：请给出一个通道（0..15）或范围 首-末，例如 0-3\n"
    r = run_in({"LC_ALL": "C"}, locpath, "read", "-r", "7")
    assert r.returncode == 2
    assert r.stderr == b"dq4410: range '7': one of 10 (+/-10 V), 5 (+/-5 V), 2.5 (+/-2.5 V), 0:10 (0..10 V)\n"


# What the commands themselves say: a summary on stdout, errors on stderr.
@pytest.mark.parametrize("locale_env, summary, past_the_end, no_scans", [
    ({"LC_ALL": "C"},
     r"{file}: 1000 scans of 1 channels \(0\.100 s of data at 10000 Hz\) in [0-9.]+ s\n",
     "dq4410: --from 5000: past the end of {file}, which holds 1000 scans (0..999)\n",
     "dq4410: --scans: at least 1\n"),
    ({"LANG": "zh_CN.UTF-8"},
     r"{file}: 1000 次扫描，1 个通道（0\.100 秒的数据，10000 Hz），用时 [0-9.]+ 秒\n",
     "dq4410: --from 5000：超出 {file} 的末尾，该文件共有 1000 次扫描（0..999）\n",
     "dq4410: --scans：至少为 1\n"),
], ids=["C", "zh_CN.UTF-8"])
def test_the_commands_texts(sim, locpath, tmp_path, locale_env, summary, past_the_end, no_scans):
    out = str(tmp_path / "run.dat")
    r = run_in(locale_env, locpath, "record", "-c", "0", "-R", "10000", "-t", "0.1", "-o", out)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(summary.format(file=re.escape(out)), r.stdout.decode("utf-8")), r.stdout
    r = run_in(locale_env, locpath, "dat", "export", out, "--from", "5000")
    assert r.returncode == 2
    assert r.stderr.decode("utf-8") == past_the_end.format(file=out)
    r = run_in(locale_env, locpath, "read", "-n", "0")
    assert r.returncode == 2
    assert r.stderr.decode("utf-8") == no_scans


def test_help_has_no_character_the_c_locale_cannot_show(locpath):
    for args in (["--help"], ["read", "--help"], ["record", "--help"], ["ao", "--help"]):
        r = run_in({"LC_ALL": "C"}, locpath, *args)
        assert r.returncode == 0
        r.stdout.decode("ascii")  # raises on any byte a C-locale terminal shows as '?'


# ---- the status codes' English texts are complete ------------------------------

def header_codes():
    text = open(os.path.join(TOP, "driver", "include", "dq4410.h"), encoding="utf-8").read()
    return {int(c) for c in re.findall(r"^#define DQ4410_(?:OK|ERR_\w+|WARN_\w+)\s+\(?(-?\d+)\)?", text, re.M)}


def cli_status_table():
    text = open(os.path.join(TOP, "tools", "cli", "messages.cpp"), encoding="utf-8").read()
    return {int(c): t for c, t in re.findall(r'\{(-?\d+), N_\("([^"]*)"\)\}', text)}


def python_status_table():
    sys.path.insert(0, os.path.join(TOP, "python"))
    from dq4410 import _errors
    return dict(_errors.MESSAGES)


def catalog(language):
    """msgid -> msgstr of po/<language>.po (single-line entries)."""
    text = open(os.path.join(TOP, "po", language + ".po"), encoding="utf-8").read()
    return dict(re.findall(r'^msgid "(.+)"\nmsgstr "(.*)"$', text, re.M))


def library_text(code):
    lib = ctypes.CDLL(os.environ["DQ4410_LIBRARY"])
    buf = ctypes.create_string_buffer(256)
    lib.DQ4410_GetErrorString(ctypes.c_int(code), buf, ctypes.c_uint(len(buf)))
    return buf.value.decode("gbk")


def test_every_status_code_has_an_english_text_and_the_library_s_chinese_one():
    codes = header_codes()
    table = cli_status_table()
    assert len(codes) > 80 and 0 in codes and -20001 in codes
    assert set(table) == codes, "codes without English text, or texts without a code"
    assert len(set(table.values())) == len(table), "two codes share an English text"
    assert python_status_table() == table, "the Python package and the tool say it differently"
    zh = catalog("zh_CN")
    for code, english in table.items():
        assert english.isascii() and english, code
        assert zh.get(english) == library_text(code), (code, english)
