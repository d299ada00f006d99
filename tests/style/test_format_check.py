#!/usr/bin/env python3
"""./dev format --check in a repository of its own, holding this tree's ./dev
and .clang-format: it names every tracked C and C++ file that clang-format
would change, fails, and changes nothing; ./dev format then makes it pass."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))

FORMATTED = "int Twice(int x) { return 2 * x; }\n"
UNFORMATTED = "int  Twice( int x ){return 2*x;}\n"


class FormatCheck(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="format-check-")
        self.addCleanup(shutil.rmtree, self.root)
        for name in ("dev", ".clang-format"):
            shutil.copy2(os.path.join(SOURCE, name), os.path.join(self.root, name))
        subprocess.run(["git", "init", "-q", self.root], check=True)

    def write(self, path, text, tracked=True):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        if tracked:
            subprocess.run(["git", "-C", self.root, "add", path], check=True)

    def read(self, path):
        with open(os.path.join(self.root, path)) as f:
            return f.read()

    def dev(self, *args):
        env = {**os.environ, "DQ4410_SKIP_INSTALL": "1", "LC_ALL": "C"}
        return subprocess.run([os.path.join(self.root, "dev"), "format", *args], cwd=self.root, env=env,
                              capture_output=True, text=True, timeout=60)

    def test_names_each_unformatted_tracked_file_and_changes_none(self):
        self.write("a/clean.cpp", FORMATTED)
        self.write("a/messy.cpp", UNFORMATTED)
        self.write("b/with space.h", UNFORMATTED)
        self.write("c/messy.c", UNFORMATTED)
        self.write("untracked.cpp", UNFORMATTED, tracked=False)
        self.write("script.py", "x  =  1\n")
        r = self.dev("--check")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        listed = r.stdout.splitlines()[1:]
        self.assertEqual(listed, ["a/messy.cpp", "b/with space.h", "c/messy.c"])
        for path in ("a/messy.cpp", "b/with space.h", "c/messy.c", "untracked.cpp"):
            self.assertEqual(self.read(path), UNFORMATTED, path)

    def test_a_formatted_tree_passes_silently(self):
        self.write("a/messy.cpp", UNFORMATTED)
        self.write("b/clean.h", FORMATTED)
        self.assertEqual(self.dev().returncode, 0)
        self.assertEqual(self.read("a/messy.cpp"), FORMATTED)
        r = self.dev("--check")
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def test_an_unknown_argument_is_refused_and_formats_nothing(self):
        self.write("a/messy.cpp", UNFORMATTED)
        r = self.dev("--chek")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage", r.stderr)
        self.assertEqual(self.read("a/messy.cpp"), UNFORMATTED)


if __name__ == "__main__":
    unittest.main()
