#!/usr/bin/env python3
"""Checks that code uses only the folders below it.

The table is the "# Uses:" line of each component in the CMakeLists that adds it: the comment
block right above `add_subdirectory(<folder>)` names, as folders of src/, what the folder's code
may use directly ("# Uses: nothing" for none). A folder may also use whatever those may use, so
a line names only the nearest neighbours, and each of them must really be used. The order is the
order the folders are added in, a parent folder after the folders it adds.

Checked:
  - every `#include "..."` of src/, tests/, bench/, tools/ and fuzz/, by the folder of the
    including file and the folder of the file it names;
  - every link between the project's targets, and every program a target depends on
    (add_dependencies), as cmake --graphviz shows them, by the folders that define them;
  - the table itself: known folders only, each named one added before, no line naming a folder
    its component neither includes nor links.

Tests: tests/<folder> may use what src/<folder> may use, the test support (tests/Helpers and
the loopback servers of tests/Servers) and the helpers of the tests below it; the test support
may use all of src/. bench/, tools/, fuzz/ and test folders of no component (tests/Scripts,
tests/HelperTests) may use anything; src/ never uses any of them.

  check-layers.py [--source DIR] (--build DIR | --graphviz FILE | --no-links)

--build configures the build folder (made when missing) to read its link graph; --graphviz reads
a graph made already. Exit status 0 when everything keeps to the table, 1 with one line per fault.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
TOP_FOLDERS = ("bench", "tools", "fuzz")
# The test support, named by its first folder, and the folders it is made of.
TEST_SUPPORT = "tests/Helpers"
TEST_SUPPORT_FOLDERS = ("tests/Helpers", "tests/Servers")
ANYTHING = "(anything)"
USES_LINE = re.compile(r"^\s*#\s*Uses:\s*(.*?)\s*$")
ADD_SUBDIRECTORY = re.compile(r"^\s*add_subdirectory\(\s*([^\s)]+)")
TARGET_DEFINITION = re.compile(
    r"^\s*(?:quillbeacon_library|quillbeacon_test|add_library|add_executable)\(\s*([A-Za-z0-9_.+-]+)",
    re.MULTILINE)
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
GRAPHVIZ_NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"')
GRAPHVIZ_EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


class Table:
    """The components of src/ by folder, with what each may use."""

    def __init__(self):
        self.uses = {}  # folder -> list of folders
        self.where = {}  # folder -> "file:line" of its Uses line
        self.order = []  # post-order: children before their parent
        self.top = set()  # the folders src/CMakeLists.txt adds itself
        self.faults = []

    def read(self, src, folder=""):
        path = os.path.join(src, folder, "CMakeLists.txt")
        try:
            with open(path, encoding="utf-8") as file:
                lines = file.read().splitlines()
        except OSError:
            return
        comment = []  # (line number, text) of the comment block above the current line
        for number, line in enumerate(lines, 1):
            if line.lstrip().startswith("#"):
                comment.append((number, line))
                continue
            added = ADD_SUBDIRECTORY.match(line)
            if added:
                child = os.path.normpath(os.path.join(folder, added.group(1)))
                declared = [(n, USES_LINE.match(text)) for n, text in comment]
                declared = [(n, m.group(1)) for n, m in declared if m]
                if not declared:
                    self.faults.append(
                        f"{rel(path)}:{number}: add_subdirectory({added.group(1)}) has no "
                        f"'# Uses:' line above it")
                else:
                    n, text = declared[-1]
                    names = [] if text == "nothing" else text.split()
                    self.uses[child] = names
                    self.where[child] = f"{rel(path)}:{n}"
                    if not folder:
                        self.top.add(child)
                self.read(src, child)
                if child in self.uses:
                    self.order.append(child)
            if line.strip():
                comment = []

    def component_of(self, folder_path):
        """The deepest component folder holding the path (a path relative to src/), or None."""
        best = None
        for folder in self.uses:
            if folder_path == folder or folder_path.startswith(folder + "/"):
                if best is None or len(folder) > len(best):
                    best = folder
        return best

    def top_of(self, folder):
        """The folder src/CMakeLists.txt adds that holds the component folder."""
        while folder not in self.top and "/" in folder:
            folder = folder.rsplit("/", 1)[0]
        return folder if folder in self.top else None

    def check(self):
        position = {folder: i for i, folder in enumerate(self.order)}
        for folder, names in self.uses.items():
            for name in names:
                if name not in self.uses:
                    self.faults.append(f"{self.where[folder]}: {folder} uses {name}, which is no "
                                       f"component (no add_subdirectory with a '# Uses:' line)")
                elif position[name] >= position[folder]:
                    self.faults.append(f"{self.where[folder]}: {folder} uses {name}, which is "
                                       f"added after it")
        self.closure = {}
        for folder in self.order:  # every use comes earlier, so its closure is known
            reach = set()
            for name in self.uses[folder]:
                if name in self.closure:
                    reach.add(name)
                    reach |= self.closure[name]
            self.closure[folder] = reach


def rel(path):
    return os.path.relpath(path, ROOT)


def may_use(table, user, used):
    """Whether code of `user` may use code of `used`; each is a component folder of src/,
    "tests:<folder>", TEST_SUPPORT or ANYTHING."""
    if user == ANYTHING or used == user:
        return True
    if used == ANYTHING:
        return False
    if user == TEST_SUPPORT:
        return not used.startswith("tests:")
    if user.startswith("tests:"):
        tested = user[len("tests:"):]
        if used == TEST_SUPPORT:
            return True
        if used.startswith("tests:"):
            used = used[len("tests:"):]
        # Anything not above the tested folder: below it, or beside it (a runtime for tests).
        return used == tested or tested not in table.closure.get(used, ())
    if used == TEST_SUPPORT or used.startswith("tests:"):
        return False
    return used in table.uses.get(user, ())


def component_of_file(table, path):
    """The component of a file of the repository (path relative to it), None outside them."""
    parts = path.split("/")
    if parts[0] == "src":
        return table.component_of("/".join(parts[1:]))
    if parts[0] == "tests":
        if "/".join(parts[:2]) in TEST_SUPPORT_FOLDERS or len(parts) == 2:
            return TEST_SUPPORT  # the helpers, and what tests/CMakeLists.txt itself defines
        # A test drives its folder's parts with the rest of its layer (the program's parts
        # through the application), so it belongs to the folder src/CMakeLists.txt adds.
        tested = table.component_of("/".join(parts[1:]))
        tested = table.top_of(tested) if tested else None
        return "tests:" + tested if tested else ANYTHING
    if parts[0] in TOP_FOLDERS:
        return ANYTHING
    return None


def allowed_text(table, user):
    if user.startswith("tests:"):
        return "the test support and any folder that does not use " + user[len("tests:"):]
    if user == TEST_SUPPORT:
        return "src/"
    return " ".join(table.uses.get(user, ())) or "nothing"


def source_files(root):
    for top in ("src", "tests") + TOP_FOLDERS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def resolve_include(root, including, name):
    """The repository path of the file an include names, None for a file not ours."""
    for base in (os.path.dirname(including), "src", "tests"):
        candidate = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check_includes(table, root, used_pairs):
    faults = []
    for path in source_files(root):
        user = component_of_file(table, path)
        if user is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as file:
            for number, line in enumerate(file, 1):
                include = INCLUDE_LINE.match(line)
                if not include:
                    continue
                target = resolve_include(root, path, include.group(1))
                if target is None:
                    continue
                used = component_of_file(table, target)
                if used is None:
                    continue
                used_pairs.add((user, used))
                if not may_use(table, user, used):
                    faults.append(f"{path}:{number}: includes {target} of {name(used)}, which "
                                  f"{name(user)} may not use (it may use: "
                                  f"{allowed_text(table, user)})")
    return faults


def name(component):
    if component.startswith("tests:"):
        return "the tests of " + component[len("tests:"):]
    return component


def target_folders(root):
    """Each target the project defines, by the repository folder whose CMakeLists defines it."""
    targets = {}
    for top in ("src", "tests") + TOP_FOLDERS:
        for folder, _, names in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" not in names:
                continue
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as file:
                text = file.read()
            for match in TARGET_DEFINITION.finditer(text):
                targets[match.group(1)] = os.path.relpath(folder, root).replace(os.sep, "/")
    return targets


def read_graphviz(path):
    nodes, edges = {}, []
    with open(path, encoding="utf-8") as file:
        for line in file:
            node = GRAPHVIZ_NODE.match(line)
            if node:
                nodes[node.group(1)] = node.group(2)
                continue
            edge = GRAPHVIZ_EDGE.match(line)
            if edge:
                edges.append((edge.group(1), edge.group(2)))
    return [(nodes[a], nodes[b]) for a, b in edges if a in nodes and b in nodes]


def make_graphviz(root, build, folder):
    dot = os.path.join(folder, "targets.dot")
    command = ["cmake", "-S", root, "-B", build, f"--graphviz={dot}"]
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        command += ["-G", "Ninja", "-DQUILLBEACON_TESTS=ON", "-DQUILLBEACON_BENCH=ON"]
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        sys.exit(f"check-layers: cmake could not configure {build}")
    return dot


def check_links(table, root, links, used_pairs):
    faults = []
    folders = target_folders(root)
    for user_target, used_target in sorted(set(links)):
        if user_target not in folders or used_target not in folders:
            continue  # a system library, or a target of the top folder (options, version)
        user = component_of_file(table, folders[user_target] + "/CMakeLists.txt")
        used = component_of_file(table, folders[used_target] + "/CMakeLists.txt")
        if user is None or used is None:
            continue
        used_pairs.add((user, used))
        if not may_use(table, user, used):
            faults.append(f"{folders[user_target]}/CMakeLists.txt: {user_target} links "
                          f"{used_target} of {name(used)}, which {name(user)} may not use (it "
                          f"may use: {allowed_text(table, user)})")
    return faults


def check_declared_uses(table, used_pairs):
    faults = []
    for folder, names in table.uses.items():
        for used in names:
            if (folder, used) not in used_pairs:
                faults.append(f"{table.where[folder]}: {folder} names {used}, which it neither "
                              f"includes nor links")
    return faults


def main():
    global ROOT
    parser = argparse.ArgumentParser(description="Checks the layer order of the project.")
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), ".."))
    links = parser.add_mutually_exclusive_group(required=True)
    links.add_argument("--build", help="build folder to configure for the link graph")
    links.add_argument("--graphviz", help="link graph made already by cmake --graphviz")
    links.add_argument("--no-links", action="store_true", help="check the includes only")
    arguments = parser.parse_args()
    ROOT = os.path.abspath(arguments.source)

    table = Table()
    table.read(os.path.join(ROOT, "src"))
    table.check()
    faults = list(table.faults)
    used_pairs = set()
    faults += check_includes(table, ROOT, used_pairs)
    if arguments.build:
        with tempfile.TemporaryDirectory() as folder:
            edges = read_graphviz(make_graphviz(ROOT, os.path.abspath(arguments.build), folder))
        faults += check_links(table, ROOT, edges, used_pairs)
    elif arguments.graphviz:
        faults += check_links(table, ROOT, read_graphviz(arguments.graphviz), used_pairs)
    if not arguments.no_links:
        faults += check_declared_uses(table, used_pairs)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} use(s) against the layer order")
        return 1
    print(f"check-layers: {len(table.order)} components keep to their order")
    return 0


ROOT = "."

if __name__ == "__main__":
    sys.exit(main())
