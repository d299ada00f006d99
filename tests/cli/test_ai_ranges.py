"""Every AI range of the card model (as card_constants prints it) through
dq4410: each way of writing it that --range takes, the label its outputs
carry, the volts it reads, `dq4410 info`, the texts (English and their
Chinese translations) that list the ranges for the user, and the shell
completion. A new range in the
model that the tool does not take, label or list fails here."""

import json
import os
import re
import subprocess

import pytest

from test_cli import complete, run, text

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def card_model():
    out = subprocess.run([os.environ["DQ4410_CARD_CONSTANTS"]], capture_output=True, text=True, timeout=60,
                         check=True).stdout
    return json.loads(out)


RANGES = card_model()["ai_ranges"]


def volts_name(v):
    return f"{v:g}"


def listed_name(r):
    """How the texts name range r: its top for a range symmetric about 0 V, else LOW:HIGH."""
    lo, hi = r["min_volts"], r["max_volts"]
    return volts_name(hi) if lo == -hi else f"{volts_name(lo)}:{volts_name(hi)}"


def names(r):
    lo, hi = volts_name(r["min_volts"]), volts_name(r["max_volts"])
    out = [f"{lo}:{hi}", f"{lo}:{hi}V", f"r{r['code']}"]
    if r["min_volts"] == -r["max_volts"]:
        out += [hi, f"{hi}V", f"±{hi}", f"±{hi}V", f"+-{hi}v"]
    if r["min_volts"] == 0:
        out += [f"0-{hi}", f"0-{hi}V"]
    return out


def comments(output):
    return dict(line[2:].split(": ", 1) for line in text(output).splitlines() if line.startswith("# "))


@pytest.mark.parametrize("r", RANGES, ids=lambda r: r["label"])
def test_every_way_of_writing_a_range_reads_in_it(sim, r):
    lo, hi = r["min_volts"], r["max_volts"]
    level = lo + 0.7 * (hi - lo)
    sim.simctl("set", "0", f"ai0=dc:{level}")
    step = (hi - lo) / 8191
    for name in names(r):
        out = run("read", "-c", "0", "-r", name, "-n", "4", "--format", "csv")
        assert out.returncode == 0, (name, out.stderr)
        assert comments(out.stdout)["range"] == f"{r['label']} (code {r['code']})", name
        values = [float(line) for line in text(out.stdout).splitlines() if not line.startswith(("#", "ai"))]
        assert len(values) == 4 and all(abs(v - level) <= step for v in values), (name, values)


def test_info_lists_every_range_with_its_label(sim):
    out = run("info", "--json", env={"DQ4410_BACKEND": "sim"})
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["ai"]["ranges"] == [
        {"code": r["code"], "label": r["label"], "min_volts": r["min_volts"], "max_volts": r["max_volts"]}
        for r in RANGES]


def listed(texts, r):
    return re.search(r"(?:^|[ ,、：]|one of )" + re.escape(listed_name(r)) + r"(?=[ ,(（、]|$)", texts)


def translation(msgid_start):
    with open(os.path.join(TOP, "po", "zh_CN.po"), encoding="utf-8") as f:
        po = f.read()
    m = re.search(r'msgid "' + re.escape(msgid_start) + r'[^\n]*\nmsgstr "([^\n]*)"', po)
    assert m, msgid_start
    return m.group(1)


@pytest.mark.parametrize("r", RANGES, ids=lambda r: r["label"])
def test_the_texts_that_list_the_ranges_name_each_one(r):
    bad = run("read", "-r", "7.5")
    assert bad.returncode == 2
    message = text(bad.stderr)
    assert message.startswith("dq4410: range '7.5': one of "), message
    assert listed(message, r), message
    assert listed(translation("range '%s': one of"), r)
    help_text = text(run("read", "--help").stdout)
    option = next(line for line in help_text.splitlines() if "--range" in line)
    assert listed(option, r), option
    assert listed(translation("Input range: "), r)


def test_the_shell_completes_every_range():
    offered = complete("read", "--range", "")
    assert offered == {listed_name(r) for r in RANGES}
