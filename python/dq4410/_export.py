"""Recording.save: the export formats through `dq4410 dat export`, whose
writers the command-line tool and Morvik use as well."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
from typing import Optional, Sequence

from ._errors import ArgumentError, FileError

CLI_VARIABLE = "DQ4410_CLI"
FORMATS = ("csv", "tsv", "wav", "sr", "h5", "dat")


def _cli() -> str:
    """The dq4410 command: $DQ4410_CLI, the build tree this package sits in,
    or the one on PATH."""
    env = os.environ.get(CLI_VARIABLE)
    if env:
        return env
    tree = pathlib.Path(__file__).resolve().parents[2] / "build" / "bin" / "dq4410"
    if tree.exists():
        return str(tree)
    found = shutil.which("dq4410")
    if not found:
        raise FileError(-20061, detail=f"the dq4410 command is needed to write these formats; set {CLI_VARIABLE}"
                                       " to it or put it on PATH")
    return found


def export_recording(rec, path: str, format: Optional[str], start: int, stop: Optional[int],
                     channels: Optional[Sequence[int]], overwrite: bool) -> str:
    if format is not None and format not in FORMATS:
        raise ArgumentError(-20022, detail=f"format {format!r}: one of {', '.join(FORMATS)}")
    args = [_cli(), "dat", "export", rec.path, "-o", path]
    if format is not None:
        args += ["--format", format]
    if start:
        args += ["--from", str(int(start))]
    if stop is not None:
        args += ["--to", str(int(stop))]
    if channels is not None:
        args += ["--channels", ",".join(str(int(c)) for c in channels)]
    if overwrite:
        args.append("--force")
    r = subprocess.run(args, capture_output=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
    message = r.stderr.decode("utf-8", "replace").strip().removeprefix("dq4410: ")
    if r.returncode == 2:
        raise ArgumentError(-20022, detail=message)
    if r.returncode != 0:
        raise FileError(-20061, detail=message)
    return path
