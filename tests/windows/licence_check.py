#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Every source file of the tree names its licence on its first lines, and the
licence itself is at the root: tesmo.dll ships beside other people's programs,
and each file may travel alone.

    licence_check.py SOURCE_DIR
"""
import os
import sys

TAG = "SPDX-License-Identifier: MIT"
SOURCE_ENDINGS = (".c", ".h", ".cpp", ".cmake", ".py", ".gp", ".def", ".rc.in", ".cmake.in", ".pc.in")
SOURCE_NAMES = ("CMakeLists.txt", "Makefile", ".clang-format", ".gitignore")
SKIPPED_FOLDERS = ("build", ".git")


def is_source(path):
    name = os.path.basename(path)
    if name in SOURCE_NAMES or name.endswith(SOURCE_ENDINGS):
        return True
    # Scripts without an ending: cmake/install-deps, bench/run-bench and the like.
    if "." not in name:
        with open(path, "rb") as f:
            return f.read(2) == b"#!"
    return False


def unlabelled(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED_FOLDERS)
        for name in sorted(files):
            path = os.path.join(folder, name)
            if not is_source(path):
                continue
            with open(path, encoding="utf-8") as f:
                head = [f.readline() for _ in range(2)]
            if not any(TAG in line for line in head):
                yield os.path.relpath(path, root)


def main():
    root = sys.argv[1]
    failures = [f"no '{TAG}' on its first two lines: {path}" for path in unlabelled(root)]
    with open(os.path.join(root, "LICENSE"), encoding="utf-8") as f:
        if not f.readline().startswith("MIT License"):
            failures.append("LICENSE does not start with 'MIT License'")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
