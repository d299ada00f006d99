#!/usr/bin/env python3
"""The layer check itself: small source trees with one include each that the
check must refuse or let stand, and its list of known exceptions, which must
not outlive the includes it names."""

import io
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "include_graph.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import include_graph  # noqa: E402

# A tree that keeps the layers: each folder includes only folders below it.
CLEAN = {
    "driver/include/dq4410.h": "",
    "driver/exports/ordinals.cpp": '#include "dq4410.h"\n',
    "driver/devctrl/devlist.h": '#include "ai_ctrl/dllthread.h"\n#include "userinc/lock.h"\n',
    "driver/devctrl/export_frame.h": '#include "devctrl/devlist.h"\n',
    "driver/ai_ctrl/dllthread.h": '#include "transport/transport.h"\n#include "userinc/event.h"\n',
    "driver/ai_ctrl/dllthread.cpp": '#include "ai_ctrl/dllthread.h"\n#include "platform/platform.h"\n',
    "driver/ao_ctrl/singlewrite.h": '#include "transport/transport.h"\n',
    "driver/transport/transport.h": '#include "dq4410.h"\n',
    "driver/transport/transport.cpp": '#include "transport/transport.h"\n#include "platform/platform.h"\n',
    "driver/platform/platform.h": '#include "dq4410.h"\n',
    "driver/platform/platform.cpp": '#include "userinc/named_lock.h"\n#include "wire/framing.h"\n',
    "driver/userinc/lock.h": "",
    "driver/userinc/event.h": "",
    "driver/userinc/named_lock.h": '#include "wire/device_dir.h"\n',
    "wire/framing.h": "",
    "wire/device_dir.h": "",
    "app/shell/named_object.cpp": '#include "userinc/named_lock.h"\n#include <QFile>\n',
    "app/ai/acquisition.h": '#include "dq4410.h"\n#include "userinc/event.h"\n',
    "tools/cli/card.cpp": '#include "card.h"\n#include "userinc/handle.h"\n#include "dq4410.h"\n',
    "tools/cli/card.h": "",
    "driver/userinc/handle.h": '#include "dq4410.h"\n',
    # The folders outside the library, each taking only what it may.
    "server/node_server.h": '#include "wire/framing.h"\n#include "dq4410.h"\n',
    "server/command_line.h": "#include <CLI/CLI.hpp>\n",
    "sim/simd/main.cpp": '#include "server/node_server.h"\n#include "server/command_line.h"\n#include "dq4410.h"\n',
    "sim/parts/ai_model.cpp": '#include "wire/framing.h"\n',
    "service/main.cpp": ('#include "server/command_line.h"\n#include "platform/platform.h"\n'
                         '#include "wire/fifo_watch.h"\n'),
    "wire/fifo_watch.h": "",
    "formats/dat/dat_header.h": '#include "dq4410.h"\n',
    "capture/trigger_finder.h": '#include "dq4410.h"\n',
    "tools/cli/record.cpp": ('#include "dat/dat_header.h"\n#include "trigger_finder.h"\n'
                             '#include "wire/framing.h"\n'),
    "app/ai/recording.cpp": '#include "dat/dat_header.h"\n',
}


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


class LayerCheck(unittest.TestCase):
    def complaints(self, extra=None, known=None, drop=()):
        files = {k: v for k, v in CLEAN.items() if k not in drop}
        files.update(extra or {})
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            return include_graph.check(include_graph.Tree(root), known or {})

    def test_a_tree_that_keeps_the_layers_passes(self):
        self.assertEqual(self.complaints(), [])

    def test_includes_that_run_back_up_are_each_named_with_their_line(self):
        cases = [
            # (file, its text, the words the complaint must carry)
            ("driver/ai_ctrl/aichan.cpp", '#include "ai_ctrl/dllthread.h"\n#include "devctrl/export_frame.h"\n',
             'driver/ai_ctrl/aichan.cpp:2: #include "devctrl/export_frame.h": driver/ai_ctrl includes '
             "driver/devctrl, a layer above it"),
            ("driver/dio/dio.cpp", '#include "exports/table.h"\n', "driver/dio includes driver/exports"),
            ("driver/transport/frames.cpp", '#include "ai_ctrl/dllthread.h"\n',
             "driver/transport includes driver/ai_ctrl, a layer above it"),
            ("driver/platform/usb.cpp", '#include "transport/transport.h"\n',
             "driver/platform includes driver/transport, a layer above it"),
            ("driver/userinc/waits.h", '#include "platform/platform.h"\n',
             "driver/userinc includes driver/platform, a layer above it"),
            ("wire/socket_io.h", '#include "userinc/event.h"\n', "wire includes driver/userinc"),
            ("driver/ao_ctrl/aochan.cpp", '#include "ai_ctrl/dllthread.h"\n',
             "driver/ao_ctrl includes driver/ai_ctrl, its sibling in the same layer"),
            ("driver/platform/log.cpp", '#include "app/shell/morvik_app.h"\n',
             "driver/platform reaches out of the library's layers into app"),
            ("app/shell/named_object.cpp", '#include "platform/named_lock.h"\n',
             "app takes driver/platform, an inside of the library"),
            ("app/ai/worker.cpp", '#include "devctrl/devlist.h"\n', "app takes driver/devctrl"),
            ("tools/cli/list.cpp", '#include "transport/transport.h"\n', "tools takes driver/transport"),
            # Outside the library, each folder takes only what MAY_INCLUDE lists.
            ("service/usb_card.h", '#include "ai_ctrl/dllthread.h"\n',
             "service takes driver/ai_ctrl, which it may not (it may take server, wire, driver/platform"),
            ("service/main.cpp", '#include "common/card_options.h"\n', "service takes sim, which it may not"),
            ("server/card_node.cpp", '#include "simd/card.h"\n', "server takes sim, which it may not"),
            ("server/card_node.cpp", '#include "platform/platform.h"\n',
             "server takes driver/platform, which it may not"),
            ("sim/parts/ai_model.cpp", '#include "platform/platform.h"\n',
             "sim takes driver/platform, which it may not"),
            ("sim/usbsim/main.cpp", '#include "userinc/handle.h"\n', "sim takes driver/userinc"),
            ("formats/dat/dat_writer.cpp", '#include "cli/card.h"\n', "formats takes tools, which it may not"),
            ("capture/trigger_finder.cpp", '#include "wire/framing.h"\n', "capture takes wire, which it may not"),
            ("formats/dat/dat_writer.cpp", '#include "server/node_server.h"\n',
             "formats takes server, which it may not"),
            ("app/ai/recording.cpp", '#include "common/card_options.h"\n', "app takes sim, which it may not"),
            ("tools/cli/record.cpp", '#include "shell/morvik_app.h"\n', "tools takes app, which it may not"),
        ]
        extra_files = {
            "driver/exports/table.h": "",
            "app/shell/morvik_app.h": "",
            "driver/platform/named_lock.h": "",
            "sim/common/card_options.h": "",
            "sim/simd/card.h": "",
        }
        for path, text, words in cases:
            with self.subTest(path=path):
                files = dict(extra_files)
                files[path] = text
                complaints = self.complaints(files)
                self.assertEqual(len(complaints), 1, complaints)
                self.assertIn(words, complaints[0])
                self.assertTrue(complaints[0].startswith(path + ":"), complaints[0])

    def test_an_include_spelled_without_its_folder_is_still_found(self):
        # Include roots reach a file by its bare name too.
        complaints = self.complaints({"app/ai/worker.cpp": '#include "platform.h"\n'})
        self.assertEqual(len(complaints), 1, complaints)
        self.assertIn("app takes driver/platform", complaints[0])

    def test_a_known_exception_is_let_through_and_only_that_one(self):
        files = {
            "driver/ai_ctrl/aichan.cpp": '#include "devctrl/export_frame.h"\n',
            "driver/dio/dio.cpp": '#include "devctrl/export_frame.h"\n',
        }
        known = {("driver/ai_ctrl/aichan.cpp", "driver/devctrl/export_frame.h"): "exports beside the engine"}
        complaints = self.complaints(files, known)
        self.assertEqual(len(complaints), 1, complaints)
        self.assertIn("driver/dio/dio.cpp:1:", complaints[0])

    def test_a_known_exception_that_no_longer_exists_fails(self):
        known = {("driver/ai_ctrl/aichan.cpp", "driver/devctrl/export_frame.h"): "exports beside the engine"}
        # The file is there, its include is gone.
        complaints = self.complaints({"driver/ai_ctrl/aichan.cpp": '#include "ai_ctrl/dllthread.h"\n'}, known)
        self.assertEqual(len(complaints), 1, complaints)
        self.assertIn("KNOWN_UPWARD lists driver/ai_ctrl/aichan.cpp -> driver/devctrl/export_frame.h", complaints[0])
        # The file itself is gone.
        self.assertEqual(len(self.complaints({}, known)), 1)

    def test_a_known_exception_that_no_longer_runs_back_up_fails(self):
        known = {("driver/ai_ctrl/dllthread.cpp", "driver/platform/platform.h"): "not upward at all"}
        complaints = self.complaints({}, known)
        self.assertEqual(len(complaints), 1, complaints)
        self.assertIn("no longer runs back up", complaints[0])

    def test_exports_live_in_driver_exports_and_nothing_else_calls_them(self):
        symbols = ("# names\nBulkRead function\nDQ4410_AI_DisableTrig function\n"
                   "DQ4410_DeviceClose function\n")
        export = 'extern "C" DQ4410_API int32_t DQ4410_CALL DQ4410_AI_DisableTrig(HANDLE h) { return 0; }\n'
        cases = [
            # (file, its text, the words of each complaint; none: it may stand)
            ("driver/ai_ctrl/aitiming.cpp", export,
             ['driver/ai_ctrl/aitiming.cpp:1: extern "C": an export outside driver/exports']),
            ("driver/ai_ctrl/aichan.cpp", "void f(HANDLE h) {\n    DQ4410_AI_DisableTrig(h);\n}\n",
             ["driver/ai_ctrl/aichan.cpp:2: DQ4410_AI_DisableTrig: the library calls its own export"]),
            ("driver/devctrl/devlist.cpp", "void g() { for (HANDLE h : all) DQ4410_DeviceClose(h); }\n",
             ["driver/devctrl/devlist.cpp:1: DQ4410_DeviceClose: the library calls its own export"]),
            ("driver/transport/transport.cpp", "int r = BulkRead(h, 2, p, n, &got);\nauto* f = &BulkRead;\n",
             ["driver/transport/transport.cpp:1: BulkRead:", "driver/transport/transport.cpp:2: BulkRead:"]),
            # Named only in a comment or a text, or as part of another name: nothing to fix.
            ("driver/ai_ctrl/aichan.cpp",
             '// disarmed as DQ4410_AI_DisableTrig does\n/* BulkRead(h) */\nconst char* t = "BulkRead(";\n'
             "int x = BulkReadPipe(h, 2, p, n, &got);\n",
             []),
            # The interface itself defines and names them.
            ("driver/exports/ai.cpp", export + "int y() { return DQ4410_AI_DisableTrig(0); }\n", []),
        ]
        for path, text, words in cases:
            with self.subTest(path=path, text=text):
                complaints = self.complaints({path: text, "driver/exports/dq4410.symbols": symbols})
                self.assertEqual(len(complaints), len(words), complaints)
                for complaint, expected in zip(complaints, words):
                    self.assertIn(expected, complaint)
        # Without the list of names, a definition outside driver/exports still fails.
        complaints = self.complaints({"driver/dio/dio.cpp": export})
        self.assertEqual(len(complaints), 1, complaints)
        self.assertIn('driver/dio/dio.cpp:1: extern "C"', complaints[0])

    def test_a_folder_with_no_rule_fails(self):
        # A new top folder among the scanned ones needs its list first.
        for folder in include_graph.SCANNED:
            if folder in include_graph.MAY_INCLUDE or folder in ("driver", "wire"):
                continue
            self.fail("%s is scanned but has no rule" % folder)
        original = include_graph.SCANNED
        include_graph.SCANNED = original + ("extras",)
        try:
            complaints = self.complaints({"extras/helper.h": '#include "dq4410.h"\n'})
        finally:
            include_graph.SCANNED = original
        self.assertEqual(len(complaints), 1, complaints)
        self.assertIn("extras/helper.h: extras has no place in LAYERS nor in MAY_INCLUDE", complaints[0])

    def test_a_driver_folder_outside_the_order_fails(self):
        for path, folder in (("driver/protocol/packets.h", "driver/protocol"), ("driver/loose.h", "driver")):
            with self.subTest(path=path):
                complaints = self.complaints({path: ""})
                self.assertEqual(len(complaints), 1, complaints)
                self.assertIn("%s: %s has no place in LAYERS" % (path, folder), complaints[0])


class CommandLine(unittest.TestCase):
    def run_script(self, root, *args):
        return subprocess.run([sys.executable, SCRIPT, "--root", root, *args],
                              capture_output=True, text=True)

    def test_check_exits_nonzero_and_prints_each_offending_include(self):
        with tempfile.TemporaryDirectory() as root:
            files = dict(CLEAN)
            files["driver/transport/frames.cpp"] = '#include "ai_ctrl/dllthread.h"\n'
            files["driver/platform/usb.cpp"] = '\n#include "transport/transport.h"\n'
            write_tree(root, files)
            result = self.run_script(root, "check")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn('driver/transport/frames.cpp:1: #include "ai_ctrl/dllthread.h"', result.stdout)
        self.assertIn('driver/platform/usb.cpp:2: #include "transport/transport.h"', result.stdout)

    def test_check_passes_on_a_tree_that_keeps_the_layers(self):
        # The script's own list names files of the real tree, so a clean fake
        # tree is refused for its stale entries alone, and for nothing else.
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            result = self.run_script(root, "check")
        lines = result.stdout.splitlines()
        self.assertEqual(result.returncode, 1 if include_graph.KNOWN_UPWARD else 0)
        if include_graph.KNOWN_UPWARD:
            self.assertEqual(len(lines), len(include_graph.KNOWN_UPWARD), lines)
            self.assertTrue(all(line.startswith("KNOWN_UPWARD lists") for line in lines), lines)
        else:
            # Nothing to complain about: only the summary.
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("keep the layers (0 known to run back up)", lines[0])

    def test_graph_shows_every_folder_edge_and_marks_the_upward_one(self):
        with tempfile.TemporaryDirectory() as root:
            files = dict(CLEAN)
            files["driver/platform/usb.cpp"] = '#include "transport/transport.h"\n'
            write_tree(root, files)
            text = self.run_script(root, "graph").stdout
            dot = self.run_script(root, "graph", "--dot").stdout
        self.assertRegex(text, r"driver/platform\s+-> driver/transport\s+1 include\s+\[RUNS BACK UP\]")
        self.assertRegex(text, r"driver/devctrl\s+-> driver/ai_ctrl\s+1 include\n")
        self.assertRegex(text, r"app\s+-> driver/userinc\s+2 includes\n")
        self.assertIn('"driver/platform" -> "driver/transport" [label="1", color=red];', dot)
        self.assertIn('"driver/transport" -> "driver/platform" [label="1"];', dot)
        self.assertTrue(dot.startswith("digraph includes {") and dot.rstrip().endswith("}"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
