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
    assert r.stderr.decode("utf-8").startswith("dq4410: 未知命令“lst”；可用的命令：list, read")
    r = run_in({"LC_ALL": "C"}, locpath, "lst")
    assert r.returncode == 2
    assert r.stderr.startswith(b"dq4410: unknown command 'lst'; the commands are: list, read")
    r = run_in({"LANG": "zh_CN.GBK"}, locpath, "read", "-c", "16")
    assert r.returncode == 2
    assert r.stderr.decode("gbk") == "dq4410: 通道“16”：请给出一个通道（0..15）或范围 首-末，例如 0-3\n"
    r = run_in({"LC_ALL": "C"}, locpath, "read", "-r", "7")
    assert r.returncode == 2
    assert r.stderr == b"dq4410: range '7': one of 10 (+/-10 V), 5 (+/-5 V), 2.5 (+/-2.5 V), 0:10 (0..10 V)\n"


# The parser's own errors and the file checks: one "dq4410: " line in the
# user's language. NOTES is a file that exists and is no recording.
PARSER_AND_FILE_TEXTS = [
    (["read", "--bogus"], "dq4410: not expected: --bogus (see dq4410 read --help)",
     "dq4410: 多余的参数：--bogus（见 dq4410 read --help）"),
    (["record", "-o", "x.dat"], "dq4410: --rate is needed (see dq4410 record --help)",
     "dq4410: 缺少 --rate（见 dq4410 record --help）"),
    (["dat", "export"], "dq4410: FILE is needed (see dq4410 dat export --help)",
     "dq4410: 缺少 FILE（见 dq4410 dat export --help）"),
    (["read", "-c"], "dq4410: --channels needs a value (see dq4410 read --help)",
     "dq4410: --channels 需要一个值（见 dq4410 read --help）"),
    (["read", "-n", "99999999999"], "dq4410: --scans '99999999999': not a value it takes (see dq4410 read --help)",
     "dq4410: --scans“99999999999”：不是它接受的值（见 dq4410 read --help）"),
    ([], "dq4410: a command is needed (see dq4410 --help)", "dq4410: 缺少命令（见 dq4410 --help）"),
    (["dio"], "dq4410: a command is needed (see dq4410 dio --help)", "dq4410: 缺少命令（见 dq4410 dio --help）"),
    (["read", "-n", "-1"], "dq4410: --scans '-1': give a whole number, 0 or more, e.g. 100",
     "dq4410: --scans “-1”：请给出 0 或更大的整数，例如 100"),
    (["record", "-R", "1000", "-t", "0", "-o", "x.dat"],
     "dq4410: --time '0': give a number of seconds above 0, e.g. 10 or 0.5",
     "dq4410: --time “0”：请给出大于 0 的秒数，例如 10 或 0.5"),
    (["read", "--format", "json"], "dq4410: format 'json': csv or tsv",
     "dq4410: 格式“json”：应为 csv 或 tsv"),
    (["dat", "info", "NOTES"], "dq4410: not a file of this type (-20063): NOTES: not a DQ4410 recording",
     "dq4410: 不是此文件类型 (-20063): NOTES：不是 DQ4410 记录文件"),
    (["read", "-o", "NOTES"], "dq4410: NOTES exists: give --force to replace it",
     "dq4410: NOTES 已存在：给出 --force 以替换它"),
]


@pytest.mark.parametrize("args,english,chinese", PARSER_AND_FILE_TEXTS,
                         ids=[" ".join(a) or "(none)" for a, _, _ in PARSER_AND_FILE_TEXTS])
def test_the_parser_and_the_file_checks_speak_the_user_s_language(locpath, tmp_path, args, english, chinese):
    name = tmp_path / "notes.txt"
    name.write_text("not a recording, long enough to hold a header's 24 bytes\n")
    args = [str(name) if a == "NOTES" else a for a in args]
    for locale_env, expected in (({"LC_ALL": "C"}, english), ({"LANG": "zh_CN.UTF-8"}, chinese)):
        r = run_in(locale_env, locpath, *args)
        assert r.returncode == 2 or "(-20063)" in expected and r.returncode == 1, r
        assert r.stderr.decode("utf-8") == expected.replace("NOTES", str(name)) + "\n"
        assert r.stdout == b""


def test_the_help_frame_speaks_the_user_s_language(locpath):
    r = run_in({"LANG": "zh_CN.UTF-8"}, locpath, "read", "--help")
    assert r.returncode == 0
    page = r.stdout.decode("utf-8")
    assert "用法: dq4410 read [选项]" in page and "\n选项:\n  -h,--help                   显示此帮助并退出\n" in page
    assert "Usage" not in page and "Options" not in page and "Print this help" not in page
    r = run_in({"LANG": "zh_CN.UTF-8"}, locpath, "ao", "--help")
    assert "\n位置参数:\n  CH UINT REQUIRED" in r.stdout.decode("utf-8")
    r = run_in({"LANG": "zh_CN.UTF-8"}, locpath, "--help")
    assert "用法: dq4410 [选项] 子命令" in r.stdout.decode("utf-8")
    r = run_in({"LC_ALL": "C"}, locpath, "read", "--help")
    assert "Usage: dq4410 read [OPTIONS]" in r.stdout.decode("ascii")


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
