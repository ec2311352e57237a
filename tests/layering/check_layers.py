#!/usr/bin/env python3
"""Fails when a file of a source folder includes a header of a folder built after it.

The order of the folders is the one src/CMakeLists.txt adds them in: lower layers first.
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
order_text = re.search(r"foreach\(dir (.*?)\)", (src / "CMakeLists.txt").read_text(), re.S)
order = order_text.group(1).split()
rank = {folder: i for i, folder in enumerate(order)}


def folder_of(relative):
    for folder in sorted(order, key=len, reverse=True):
        if relative == folder or relative.startswith(folder + "/"):
            return folder
    return None


problems = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cc"):
        continue
    own = folder_of(path.relative_to(src).as_posix())
    if own is None:
        problems.append(f"{path.relative_to(src)}: in no folder of the build order")
        continue
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if not match:
            continue
        other = folder_of(match.group(1))
        if other is not None and rank[other] > rank[own]:
            problems.append(f"{path.relative_to(src)}:{number}: {own} includes {match.group(1)}")
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
