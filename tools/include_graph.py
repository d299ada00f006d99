#!/usr/bin/env python3
"""The include graph of the driver library and of the programs that call it.

    tools/include_graph.py check            fail on an include that runs back up the layers
    tools/include_graph.py graph            the folders and what each includes, as text
    tools/include_graph.py graph --dot      the same for Graphviz (| dot -Tsvg > layers.svg)
    tools/include_graph.py graph --files    file by file instead of folder by folder

The library's folders form layers, from the exports down to the public header
(LAYERS). A folder may include its own files and those of any layer below it;
never one above it, nor a sibling of its own layer (the engines know nothing
of each other). Morvik (app/) and the tools (tools/) take from driver/ only
what callers share: the public header and driver/userinc.

Every other source folder has the list of folders it may take from
(MAY_INCLUDE): the server frame knows nothing of the cards behind it, the
simulated card nothing of the library's side, the card service only the
library's platform layer, and no folder takes from a program (app, tools,
sim, service). A scanned folder with neither a layer nor a list fails.

An include that has to run back up for a while is listed, with its reason,
in KNOWN_UPWARD (empty today); the check fails on any other, and on an entry
of that list that no longer matches an include, so the list only ever shrinks.
"""

import argparse
import os
import re
import signal
import sys

# Top to bottom. A folder of driver/ that is not here fails the check: a new
# folder needs its place in the order first.
LAYERS = [
    ("driver/exports",),
    ("driver/devctrl",),
    ("driver/ai_ctrl", "driver/ao_ctrl", "driver/dio", "driver/errorinfo"),
    ("driver/transport", "driver/buffer"),
    ("driver/platform",),
    ("driver/userinc",),
    ("wire",),
    ("driver/include",),
]

# Programs that call the library, and what of driver/ they may include.
CALLERS = ("app", "tools")
CALLER_MAY_INCLUDE = ("driver/include", "driver/userinc")

# The folders outside the library's layers, and what each may include
# besides its own files.
MAY_INCLUDE = {
    # Morvik and the command-line tool: what callers share, the file formats
    # and the card model (wire/card_model.h); the tool also the control
    # node's client (wire/control.h) and the companion capture library.
    "app": CALLER_MAY_INCLUDE + ("formats", "wire"),
    "tools": CALLER_MAY_INCLUDE + ("formats", "wire", "capture"),
    # One reader or writer per file format, over the public header's codes
    # and the card model.
    "formats": ("driver/include", "wire"),
    # The companion library: the public header only; it never reaches the card.
    "capture": ("driver/include",),
    # The server frame of the card connection protocol: the protocol only.
    "server": ("wire", "driver/include"),
    # The simulated card: the card's side of the protocol, on the server frame.
    "sim": ("server", "wire", "driver/include"),
    # The card service: real cards through the library's platform layer,
    # behind the server frame.
    "service": ("server", "wire", "driver/platform", "driver/include"),
}

# Folders whose files are read, so that includes into them resolve (and show
# in the graph); each one's own includes are checked against LAYERS or
# MAY_INCLUDE.
SCANNED = ("driver", "wire", "app", "tools", "formats", "capture", "sim", "server", "service")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")

# (including file, included file): why it is still there. Every entry must
# match an include that runs back up; remove it when the include goes. None
# runs back up today: keep it so.
KNOWN_UPWARD = {}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')

# The C interface is the exports' alone: only driver/exports defines an
# export, and no other part of the library calls one (the layers below hand
# each other their own functions). The exported names are those of
# EXPORT_LIST; the public header declares them.
EXPORTS_FOLDER = "driver/exports"
EXPORT_LIST = "driver/exports/dq4410.symbols"
INTERFACE_FOLDERS = (EXPORTS_FOLDER, "driver/include")
EXTERN_C = re.compile(r'\bextern\s+"C"')
# Comments, and string and character literals, in one pass so that each hides
# the others: what is left is code.
_COMMENT_OR_LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def code_of(text, keep_strings=False):
    """The text with comments (and, unless kept, literals) blanked, lines kept."""
    def blank(m):
        token = m.group(0)
        if keep_strings and token[0] in "\"'":
            return token
        return re.sub(r"[^\n]", " ", token)
    return _COMMENT_OR_LITERAL.sub(blank, text)


def exported_names(root):
    """The library's exported function names (EXPORT_LIST), or none without it."""
    names = []
    try:
        with open(os.path.join(root, EXPORT_LIST), encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and not line.startswith("#") and fields[1] == "function":
                    names.append(fields[0])
    except FileNotFoundError:
        pass
    return names


def layer_of(folder):
    for index, layer in enumerate(LAYERS):
        if folder in layer:
            return index
    return None


def folder_of(path):
    """The unit the layers are made of: driver/<folder>, or a top folder."""
    parts = path.split("/")
    if parts[0] == "driver" and len(parts) > 2:
        return "driver/" + parts[1]
    return parts[0]


def source_files(root):
    files = []
    for top in SCANNED:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(dirpath, name)
                    files.append(os.path.relpath(full, root).replace(os.sep, "/"))
    return files


class Tree:
    """Every scanned file and the includes of each that resolve to another."""

    def __init__(self, root):
        self.root = root
        self.files = source_files(root)
        known = set(self.files)
        self.by_suffix = {}
        for path in self.files:
            parts = path.split("/")
            for i in range(len(parts)):
                self.by_suffix.setdefault("/".join(parts[i:]), []).append(path)
        # (including file, line, as written, included file)
        self.includes = []
        # The library's own sources outside the interface, for the export check.
        self.library_code = {}
        for path in self.files:
            folder = folder_of(path)
            if folder.startswith("driver/") and folder not in INTERFACE_FOLDERS:
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    self.library_code[path] = f.read()
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = self.resolve(path, m.group(1) == '"', m.group(2), known)
                    if target and target != path:
                        self.includes.append((path, number, m.group(2), target))

    def resolve(self, includer, quoted, spelled, known):
        spelled = os.path.normpath(spelled).replace(os.sep, "/")
        if quoted:
            beside = os.path.normpath(os.path.join(os.path.dirname(includer), spelled))
            if beside in known:
                return beside
        # Otherwise it comes through an include root: any scanned file whose
        # path ends in what is written. Where several do, one in the
        # includer's own top folder, then the library's own roots, win; a
        # name no scanned file has is a system or package header.
        candidates = self.by_suffix.get(spelled, [])
        if len(candidates) > 1:
            top = includer.split("/")[0]
            own = [c for c in candidates if c.split("/")[0] == top]
            candidates = own or candidates
        if len(candidates) > 1:
            rooted = [c for c in candidates
                      if c in ("driver/" + spelled, "driver/include/" + spelled, spelled)]
            candidates = rooted or candidates
        return sorted(candidates)[0] if candidates else None


def problem(includer, target):
    """Why this include breaks the layers, or None when it may stand."""
    source, dest = folder_of(includer), folder_of(target)
    if source == dest:
        return None
    here, there = layer_of(source), layer_of(dest)
    if source in CALLERS and dest.startswith("driver") and dest not in CALLER_MAY_INCLUDE:
        return "%s takes %s, an inside of the library (callers may take only %s)" % (
            source, dest, " and ".join(CALLER_MAY_INCLUDE))
    if source in MAY_INCLUDE:
        if dest in MAY_INCLUDE[source]:
            return None
        return "%s takes %s, which it may not (it may take %s)" % (
            source, dest, ", ".join(MAY_INCLUDE[source]))
    if here is None:
        return None
    if there is None:
        return "%s reaches out of the library's layers into %s" % (source, dest)
    if there < here:
        return "%s includes %s, a layer above it" % (source, dest)
    if there == here:
        return "%s includes %s, its sibling in the same layer" % (source, dest)
    return None


def check(tree, known_upward):
    """The check's complaints, one line each; none when the layers hold."""
    complaints = []
    for path in tree.files:
        folder = folder_of(path)
        if (folder == "driver" or folder.startswith("driver/")) and layer_of(folder) is None:
            complaints.append("%s: %s has no place in LAYERS (tools/include_graph.py)" % (path, folder))
        elif layer_of(folder) is None and folder not in MAY_INCLUDE:
            complaints.append("%s: %s has no place in LAYERS nor in MAY_INCLUDE (tools/include_graph.py)"
                              % (path, folder))
    seen = set()
    for includer, line, spelled, target in tree.includes:
        why = problem(includer, target)
        if why is None:
            continue
        key = (includer, target)
        if key in known_upward:
            seen.add(key)
            continue
        complaints.append('%s:%d: #include "%s": %s' % (includer, line, spelled, why))
    for includer, target in sorted(set(known_upward) - seen):
        complaints.append("KNOWN_UPWARD lists %s -> %s, which no longer runs back up "
                          "(or no longer exists): remove it from the list" % (includer, target))
    complaints += export_complaints(tree)
    # A file named twice in the complaints stays named twice: each is a line to fix.
    return sorted(set(complaints), key=complaints.index)


def export_complaints(tree):
    """An export defined, or called, by the library outside driver/exports."""
    complaints = []
    names = exported_names(tree.root)
    called = re.compile(r"\b(%s)\b" % "|".join(map(re.escape, names))) if names else None
    for path, text in sorted(tree.library_code.items()):
        defined = set()
        for number, line in enumerate(code_of(text, keep_strings=True).splitlines(), 1):
            if EXTERN_C.search(line):
                defined.add(number)
                complaints.append('%s:%d: extern "C": an export outside %s (each lives in its '
                                  "family's file there)" % (path, number, EXPORTS_FOLDER))
        if not called:
            continue
        for number, line in enumerate(code_of(text).splitlines(), 1):
            if number in defined:
                continue
            for m in called.finditer(line):
                complaints.append("%s:%d: %s: the library calls its own export (call the function "
                                  "of the layer that does the work)" % (path, number, m.group(1)))
    return complaints


def folder_edges(tree):
    edges = {}
    for includer, _line, _spelled, target in tree.includes:
        a, b = folder_of(includer), folder_of(target)
        if a != b:
            edges.setdefault((a, b), []).append((includer, target))
    return edges


def kind(pairs, known_upward):
    """'' for a sound include, else 'known' (on the list) or 'upward'."""
    bad = [p for p in pairs if problem(*p)]
    if not bad:
        return ""
    return "known" if all(p in known_upward for p in bad) else "upward"


def print_text(tree, files, out):
    out.write("layers, top to bottom (a folder may include only the layers below it):\n")
    for index, layer in enumerate(LAYERS):
        out.write("  %d  %s\n" % (index, "  ".join(layer)))
    out.write("callers (%s) may include from driver/ only %s\n" % (
        ", ".join(CALLERS), ", ".join(CALLER_MAY_INCLUDE)))
    out.write("the other folders may include:\n")
    for folder, allowed in MAY_INCLUDE.items():
        out.write("  %-8s %s\n" % (folder, ", ".join(allowed)))
    out.write("\n")
    if files:
        for includer, line, spelled, target in tree.includes:
            mark = {"": "", "known": "  [runs back up: known]", "upward": "  [RUNS BACK UP]"}[
                kind([(includer, target)], KNOWN_UPWARD)]
            out.write("%s:%d -> %s%s\n" % (includer, line, target, mark))
        return
    for (a, b), pairs in sorted(folder_edges(tree).items()):
        mark = {"": "", "known": "  [runs back up: known]", "upward": "  [RUNS BACK UP]"}[
            kind(pairs, KNOWN_UPWARD)]
        out.write("%-20s -> %-20s %3d include%s%s\n" % (
            a, b, len(pairs), "" if len(pairs) == 1 else "s", mark))


def print_dot(tree, files, out):
    out.write("digraph includes {\n  rankdir=TB;\n  node [shape=box, fontname=\"monospace\"];\n")
    if files:
        for includer, _line, _spelled, target in tree.includes:
            style = {"": "", "known": " [color=orange, style=dashed]", "upward": " [color=red]"}[
                kind([(includer, target)], KNOWN_UPWARD)]
            out.write('  "%s" -> "%s"%s;\n' % (includer, target, style))
        out.write("}\n")
        return
    for index, layer in enumerate(LAYERS):
        out.write('  subgraph layer%d { rank=same; %s }\n' % (
            index, " ".join('"%s";' % folder for folder in layer)))
    for (a, b), pairs in sorted(folder_edges(tree).items()):
        style = {"": "", "known": ", color=orange, style=dashed", "upward": ", color=red"}[
            kind(pairs, KNOWN_UPWARD)]
        out.write('  "%s" -> "%s" [label="%d"%s];\n' % (a, b, len(pairs), style))
    out.write("}\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the source tree (default: the one this script is in)")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("check", help="fail on an include that runs back up the layers")
    graph = sub.add_parser("graph", help="print the include graph")
    graph.add_argument("--dot", action="store_true", help="Graphviz instead of text")
    graph.add_argument("--files", action="store_true", help="file by file, not folder by folder")
    args = parser.parse_args(argv)

    if not os.path.isdir(os.path.join(args.root, "driver")):
        parser.error("%s holds no driver/ folder" % args.root)
    tree = Tree(args.root)
    if args.command == "graph":
        # Piped into head or less: end quietly when the reader goes.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        (print_dot if args.dot else print_text)(tree, args.files, sys.stdout)
        return 0
    complaints = check(tree, KNOWN_UPWARD)
    for line in complaints:
        print(line)
    if complaints:
        print("include_graph: %d problem%s with the layers (the order: LAYERS in "
              "tools/include_graph.py; driver/README.md says why)" % (
                  len(complaints), "" if len(complaints) == 1 else "s"), file=sys.stderr)
        return 1
    print("include_graph: %d includes in %d files keep the layers (%d known to run back up)" % (
        len(tree.includes), len(tree.files), len(KNOWN_UPWARD)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
