#!/usr/bin/env python3
"""The graph check on small made-up trees: what it must refuse, and a clean tree it must pass."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_library_graph.py")


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class LibraryGraphCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        # sv_low: a header of its own. sv_mid: includes sv_low from a source, and a public header
        # that --headers gives to sv_low. sv_top: a header that includes sv_mid, and a sub-folder
        # of its own files.
        write(self.root, "src/low/CMakeLists.txt", "sv_add_library(sv_low DEPS Threads::Threads)\n")
        write(self.root, "src/low/Low.h", "#pragma once\n")
        write(self.root, "src/api/include/LowDocs.h", "#pragma once\n")
        write(self.root, "src/mid/CMakeLists.txt", "sv_add_library(sv_mid USE_PCH DEPS sv_low)\n")
        write(self.root, "src/mid/Mid.h", "#pragma once\n#include <vector>\n")
        write(self.root, "src/mid/Mid.cpp", '#include "Mid.h"\n\n#include "Low.h"\n')
        write(self.root, "src/mid/Docs.cpp", '#include "LowDocs.h"\n')
        write(self.root, "src/top/CMakeLists.txt", "sv_add_library(sv_top\n  DEPS sv_mid)\n")
        write(self.root, "src/top/Top.h", '#pragma once\n  #  include "Mid.h"\n')
        write(self.root, "src/top/parts/Part.cpp", '#include "Low.h"\n')

    def tearDown(self):
        self.tmp.cleanup()

    def run_check(self, edges, *extra):
        dot = os.path.join(self.root, "graph.dot")
        with open(dot, "w") as f:
            f.write("digraph libraries {\n")
            for a, b in edges:
                f.write(f'  "{a}" -> "{b}";\n')
            f.write("}\n")
        r = subprocess.run([sys.executable, CHECK, dot, "--source-root", self.root,
                            "--headers", "sv_low=src/api/include/*.h", *extra],
                           capture_output=True, text=True)
        return r.returncode, r.stdout

    def test_links_backed_by_includes_pass(self):
        rc, out = self.run_check([("sv_mid", "sv_low"), ("sv_top", "sv_mid"), ("sv_top", "sv_low"),
                                  ("kestrixd", "sv_top")])
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.splitlines()[0], "sv_low: -")

    def test_refusals(self):
        cases = [
            ("link without an include", [("sv_top", "sv_mid"), ("sv_mid", "sv_low"), ("sv_low", "sv_mid")],
             ["circle: sv_low <-> sv_mid", "sv_low links sv_mid, but none of its files includes a header of sv_mid"]),
            ("unused link", [("sv_top", "sv_mid"), ("sv_mid", "sv_top")],
             ["circle: sv_mid <-> sv_top",
              "sv_mid links sv_top, but none of its files includes a header of sv_top"]),
            ("deliverable linked", [("sv_top", "kestrixd")], ["sv_top links the deliverable kestrixd"]),
            ("public header not given", [("sv_mid", "sv_low"), ("sv_low", "sv_top")],
             ["sv_low links sv_top, but none of its files includes a header of sv_top"]),
        ]
        for name, edges, expected in cases:
            with self.subTest(name):
                rc, out = self.run_check(edges)
                self.assertEqual(rc, 1, out)
                for line in expected:
                    self.assertIn(line, out.splitlines())

    def test_a_library_may_link_the_one_holding_its_headers(self):
        # sv_mid's documents live among sv_docs' public headers: the link gives it their folder.
        write(self.root, "src/api/include/MidDocs.h", "#pragma once\n")
        rc, out = self.run_check([("sv_mid", "sv_docs"), ("sv_mid", "sv_low")],
                                 "--headers", "sv_mid=src/api/include/Mid*.h",
                                 "--headers", "sv_docs=src/api/include/*.h")
        self.assertEqual(rc, 0, out)
        rc, out = self.run_check([("sv_top", "sv_docs"), ("sv_top", "sv_mid")],
                                 "--headers", "sv_docs=src/api/include/*.h")
        self.assertEqual(rc, 1, out)
        self.assertIn("sv_top links sv_docs, but none of its files includes a header of sv_docs", out)

    def test_sub_folder_files_and_extra_headers_count(self):
        # sv_top reaches sv_low only from its sub-folder; sv_mid only through the public header.
        write(self.root, "src/mid/Mid.cpp", '#include "Mid.h"\n')
        rc, out = self.run_check([("sv_top", "sv_low"), ("sv_mid", "sv_low")])
        self.assertEqual(rc, 0, out)
        write(self.root, "src/mid/Docs.cpp", "\n")
        rc, out = self.run_check([("sv_mid", "sv_low")])
        self.assertEqual(rc, 1, out)
        self.assertIn("sv_mid links sv_low, but none of its files includes a header of sv_low", out)

    def test_without_source_root_only_the_shape_is_checked(self):
        dot = os.path.join(self.root, "graph.dot")
        with open(dot, "w") as f:
            f.write('digraph g {\n  "node0" [ label = "sv_mid" ];\n  "node1" [ label = "sv_top" ];\n'
                    '  "node1" -> "node0" // sv_top -> sv_mid\n}\n')
        r = subprocess.run([sys.executable, CHECK, dot], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("sv_top: sv_mid", r.stdout)


if __name__ == "__main__":
    unittest.main()
