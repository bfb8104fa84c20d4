#!/usr/bin/env python3
"""scripts/check-layers.py on a tiny tree of two folders, Low below High, and one change each."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.environ.get(
    "CHECK_LAYERS",
    os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layers.py"))

TREE = {
    "src/CMakeLists.txt": "# The bottom.\n# Uses: nothing\nadd_subdirectory(Low)\n"
                          "# Uses: Low\nadd_subdirectory(High)\n",
    "src/Low/CMakeLists.txt": "quillbeacon_library(LowLib SOURCES Low.cpp)\n",
    "src/Low/Low.h": "#pragma once\n",
    "src/Low/Low.cpp": '#include "Low/Low.h"\n',
    "src/High/CMakeLists.txt": "quillbeacon_library(HighLib SOURCES High.cpp DEPENDS LowLib)\n",
    "src/High/High.h": "#pragma once\n",
    "src/High/High.cpp": '#include "High/High.h"\n#include "Low/Low.h"\n',
    "tests/Helpers/Helper.h": "#pragma once\n",
    "tests/Low/CMakeLists.txt": "quillbeacon_test(LowTests SOURCES LowTest.cpp DEPENDS LowLib)\n",
    "tests/Low/LowTest.cpp": '#include "Low/Low.h"\n#include "Helpers/Helper.h"\n',
}

NODES = {"LowLib": "node0", "HighLib": "node1", "LowTests": "node2"}
LINKS = [("HighLib", "LowLib"), ("LowTests", "LowLib")]

# (what changes, files replaced or added, the links (None: LINKS), the fault's words or None)
CASES = [
    ("nothing", {}, None, None),
    ("an upward include", {"src/Low/Low.cpp": '#include "Low/Low.h"\n#include "High/High.h"\n'},
     None, "src/Low/Low.cpp:2: includes src/High/High.h of High, which Low may not use"),
    ("an include of a folder its line does not name",
     {"src/CMakeLists.txt": "# Uses: nothing\nadd_subdirectory(Low)\n"
                            "# Uses: nothing\nadd_subdirectory(High)\n"},
     None, "src/High/High.cpp:2: includes src/Low/Low.h of Low, which High may not use"),
    ("an upward link", {}, LINKS + [("LowLib", "HighLib")],
     "LowLib links HighLib of High, which Low may not use"),
    ("a line naming a folder added after it",
     {"src/CMakeLists.txt": "# Uses: High\nadd_subdirectory(Low)\n"
                            "# Uses: Low\nadd_subdirectory(High)\n"},
     None, "Low uses High, which is added after it"),
    ("a line naming a folder never used",
     {"src/High/High.cpp": '#include "High/High.h"\n'}, [("LowTests", "LowLib")],
     "High names Low, which it neither includes nor links"),
    ("a folder without a line",
     {"src/CMakeLists.txt": "add_subdirectory(Low)\n# Uses: Low\nadd_subdirectory(High)\n"},
     None, "add_subdirectory(Low) has no '# Uses:' line"),
    ("code including a test helper",
     {"src/High/High.cpp": '#include "Low/Low.h"\n#include "Helpers/Helper.h"\n'}, None,
     "includes tests/Helpers/Helper.h of tests/Helpers, which High may not use"),
    ("a test of a lower folder including a higher one",
     {"tests/Low/LowTest.cpp": '#include "High/High.h"\n'}, None,
     "tests/Low/LowTest.cpp:1: includes src/High/High.h of High, which the tests of Low may not use"),
    ("a test of a higher folder including a lower one",
     {"tests/High/HighTest.cpp": '#include "Low/Low.h"\n#include "High/High.h"\n'}, None, None),
]


def dot_text(links):
    lines = [f'    "{node}" [ label = "{name}" ];' for name, node in NODES.items()]
    lines += [f'    "{NODES[a]}" -> "{NODES[b]}"  // {a} -> {b}' for a, b in links]
    return 'digraph "Fixture" {\n' + "\n".join(lines) + "\n}\n"


def run_check(files, links):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**TREE, **files}.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as file:
                file.write(text)
        graph = os.path.join(root, "targets.dot")
        with open(graph, "w", encoding="utf-8") as file:
            file.write(dot_text(LINKS if links is None else links))
        return subprocess.run([sys.executable, SCRIPT, "--source", root, "--graphviz", graph],
                              capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def test_each_change_fails_with_its_fault_or_passes(self):
        for what, files, links, fault in CASES:
            with self.subTest(what):
                result = run_check(files, links)
                if fault is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(fault, result.stdout)


if __name__ == "__main__":
    unittest.main()
