"""The package's texts in the user's language.

The texts are English in the sources; the gettext catalogs of the domain
"dq4410" (the ones the dq4410 tool uses, from the project's po/ folder) give
other languages. The language follows the environment as C programs see it:
LC_ALL, else LC_MESSAGES, else LANG names the locale; in the C or POSIX
locale (or none) the texts stay English, otherwise LANGUAGE (a list such as
"zh_CN:en") may choose, then the locale's own language.
"""

from __future__ import annotations

import gettext
import os
import pathlib
import sys
import threading
from typing import List, Optional

DOMAIN = "dq4410"

_lock = threading.Lock()
_cached: Optional[tuple] = None


def _locale_dirs() -> List[str]:
    """Where the catalogs may be: $DQ4410_LOCALEDIR, this checkout's build
    tree, the prefix the package is installed in, the prefix Python runs
    from, the system's."""
    here = pathlib.Path(__file__).resolve().parent
    dirs = [pathlib.Path(p) for p in [os.environ.get("DQ4410_LOCALEDIR")] if p]
    dirs += [
        here.parents[1] / "build" / "share" / "locale",  # python/dq4410 in a checkout
        here.parents[2] / "share" / "locale",  # <prefix>/lib/python3/dist-packages/dq4410
        here.parents[3] / "share" / "locale",
        pathlib.Path(sys.prefix) / "share" / "locale",
        pathlib.Path("/usr/share/locale"),
    ]
    return [str(d) for d in dirs]


def languages(environ=None) -> List[str]:
    """The languages asked for, most wanted first; empty means English."""
    env = os.environ if environ is None else environ
    locale = env.get("LC_ALL") or env.get("LC_MESSAGES") or env.get("LANG") or ""
    if locale in ("", "C", "POSIX"):
        return []
    wanted = [lang for lang in env.get("LANGUAGE", "").split(":") if lang]
    if locale.startswith(("C.", "POSIX.")):
        return wanted  # C.UTF-8: only LANGUAGE chooses a language
    return wanted + [locale]


def _translation() -> gettext.NullTranslations:
    global _cached
    key = tuple(languages())
    with _lock:
        if _cached is not None and _cached[0] == key:
            return _cached[1]
        found: gettext.NullTranslations = gettext.NullTranslations()
        if key:
            for directory in _locale_dirs():
                try:
                    found = gettext.translation(DOMAIN, directory, languages=list(key))
                    break
                except OSError:
                    continue
        _cached = (key, found)
        return found


def tr(english: str) -> str:
    """`english` in the user's language (English where no catalog has it)."""
    return _translation().gettext(english)
