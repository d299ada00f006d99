#!/usr/bin/env python3
"""Every relative link of the project's Markdown documents reaches a file or
folder of the tree, and every #anchor a heading of the file it names (as
GitHub makes anchors from headings). Links inside code are no links.

    check_doc_links.py TOP      check TOP's documents; exit 1 naming each broken link
    check_doc_links.py --self   check the checker on small documents of its own
"""
import glob
import os
import re
import sys
import tempfile

DOCUMENTS = ["README.md", "HACKING.md", "docs/*.md", "driver/README.md", "sim/README.md",
             "app/display/README.md"]
LINK = re.compile(r"!?\[(?:[^\]`]|`[^`]*`)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def prose_lines(text):
    """The lines outside fenced and indented code, with inline code blanked."""
    fence = None
    previous_blank = True
    in_indented = False
    for line in text.splitlines():
        stripped = line.lstrip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            previous_blank = False
            continue
        if stripped.startswith("```") or stripped.startswith("~~~"):
            fence = stripped[:3]
            continue
        # An indented block starts after a blank line; a list item's
        # continuation is indented too but follows its item directly.
        if line.startswith("    ") and (previous_blank or in_indented) and not stripped.startswith(("-", "*", "|")):
            in_indented = True
            previous_blank = False
            continue
        in_indented = False
        previous_blank = not line.strip()
        yield re.sub(r"`[^`]*`", lambda m: m.group(0) if "](" not in m.group(0) else "``", line)


def anchor(heading):
    """GitHub's anchor of a heading: lower case, no punctuation, spaces to hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip())
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    out = set()
    for line in prose_lines(open(path, encoding="utf-8").read()):
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        a = anchor(m.group(1))
        n = seen.get(a, 0)
        seen[a] = n + 1
        out.add(a if n == 0 else "%s-%d" % (a, n))
    return out


def broken_links(top, documents):
    problems = []
    for pattern in documents:
        for path in sorted(glob.glob(os.path.join(top, pattern))):
            name = os.path.relpath(path, top)
            for number, line in enumerate(prose_lines(open(path, encoding="utf-8").read()), 1):
                for m in LINK.finditer(line):
                    target = m.group(1)
                    if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                        continue  # http:, https:, mailto:
                    file_part, _, fragment = target.partition("#")
                    where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                    if not os.path.exists(where):
                        problems.append("%s: %s: no such file or folder" % (name, target))
                    elif fragment and where.endswith(".md") and fragment not in anchors(where):
                        problems.append("%s: %s: no heading with that anchor" % (name, target))
    return problems


def self_check():
    with tempfile.TemporaryDirectory() as top:
        os.makedirs(os.path.join(top, "docs"))
        open(os.path.join(top, "docs", "a.png"), "w").close()
        open(os.path.join(top, "README.md"), "w", encoding="utf-8").write(
            "# Top\n\n## Using a real card\n\n## Set-up (fresh Debian 12, as root)\n\n"
            "## Software triggers, channel lists and card groups\n\n## Using a real card\n\n"
            "[ok](#using-a-real-card) [ok](#using-a-real-card-1) [ok](docs/b.md#a-section)\n"
            "[ok](#set-up-fresh-debian-12-as-root) ![ok](docs/a.png)\n"
            "[ok](#software-triggers-channel-lists-and-card-groups) [`ok`](https://example.org/x)\n"
            "[bad anchor](#using-a-fake-card) [bad file](docs/c.md) `[code](nowhere.md)`\n"
            "\n```\n[fenced](nowhere.md)\n# not a heading\n```\n\n    [indented](nowhere.md)\n")
        open(os.path.join(top, "docs", "b.md"), "w", encoding="utf-8").write(
            "# B\n\n## A section\n\n[back](../README.md#top) [bad](../README.md#not-a-heading)\n"
            "[bad image](c.png)\n")
        got = sorted(broken_links(top, ["README.md", "docs/*.md"]))
        want = sorted([
            "README.md: #using-a-fake-card: no heading with that anchor",
            "README.md: docs/c.md: no such file or folder",
            "docs/b.md: ../README.md#not-a-heading: no heading with that anchor",
            "docs/b.md: c.png: no such file or folder",
        ])
        if got != want:
            print("the checker is wrong:\n  got  %s\n  want %s" % (got, want))
            return 1
    return 0


def main():
    if sys.argv[1:] == ["--self"]:
        return self_check()
    top = sys.argv[1]
    for required in ("README.md", "HACKING.md", "docs/design.md", "docs/testing.md", "docs/benchmarks.md"):
        if not os.path.exists(os.path.join(top, required)):
            print("missing document: %s" % required)
            return 1
    problems = broken_links(top, DOCUMENTS)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
