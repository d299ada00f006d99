"""The package's exceptions speak the user's language (gettext catalogs of the
domain dq4410): English in the C locale, in English locales and where no
catalog fits; Chinese in Chinese locales. `.text` stays the library's own
Chinese text and `.code` is always in str()."""

import pytest

import dq4410
from dq4410 import _messages

LOCALE_VARIABLES = ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")


@pytest.fixture
def locale_env(monkeypatch):
    for name in LOCALE_VARIABLES:
        monkeypatch.delenv(name, raising=False)

    def set_env(**values):
        for name, value in values.items():
            monkeypatch.setenv(name, value)
    return set_env


@pytest.mark.parametrize("env, want", [
    ({}, "no such card (-20001): card 4000"),
    ({"LC_ALL": "C"}, "no such card (-20001): card 4000"),
    ({"LC_ALL": "C", "LANGUAGE": "zh_CN"}, "no such card (-20001): card 4000"),  # C ignores LANGUAGE
    ({"LANG": "en_US.UTF-8"}, "no such card (-20001): card 4000"),
    ({"LANG": "de_DE.UTF-8"}, "no such card (-20001): card 4000"),               # no catalog: English
    ({"LANG": "zh_CN.UTF-8"}, "没有设备板卡 (-20001): 板卡 4000"),
    ({"LANG": "en_US.UTF-8", "LANGUAGE": "zh_CN:en"}, "没有设备板卡 (-20001): 板卡 4000"),
    ({"LANG": "zh_CN.UTF-8", "LC_ALL": "C"}, "no such card (-20001): card 4000"),  # LC_ALL wins
], ids=["unset", "C", "C+LANGUAGE", "en_US", "de_DE", "zh_CN", "en_US+LANGUAGE", "LC_ALL=C"])
def test_error_text_follows_the_locale(locale_env, env, want):
    locale_env(**env)
    with pytest.raises(dq4410.NoDeviceError) as e:
        dq4410.open(4000)
    assert str(e.value) == want
    assert e.value.text == "没有设备板卡"
    assert e.value.code == -20001


def test_every_english_text_has_a_chinese_one(locale_env):
    locale_env(LANG="zh_CN.UTF-8")
    missing = [(code, text) for code, text in dq4410.MESSAGES.items()
               if _messages.tr(text) == text]
    assert missing == []
