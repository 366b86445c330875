#!/usr/bin/env python3
"""Fails when src/README.md leaves out a source file of src.

Usage: source_map_check.py SRC_DIR

Every .cpp and .h file under SRC_DIR must be named in SRC_DIR/README.md by its path from
SRC_DIR (libprime/pages.cpp), as a word of its own.
"""
import os
import re
import sys


def main():
    src = sys.argv[1]
    with open(os.path.join(src, "README.md"), encoding="utf-8") as f:
        text = f.read()
    named = set(re.findall(r"[\w/]+\.(?:cpp|h)\b", text))
    missing = []
    for root, _, files in os.walk(src):
        for name in files:
            if name.endswith((".cpp", ".h")):
                path = os.path.relpath(os.path.join(root, name), src)
                if path not in named:
                    missing.append(path)
    for path in sorted(missing):
        print(f"src/README.md does not name {path}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
