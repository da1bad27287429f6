#!/usr/bin/env python3
"""Checks that every unit of the tree includes and links only the units it may use.

The rules are in include-layers.txt beside this script: one line per unit, "unit: allowed units". A file
belongs to the unit whose folder is the longest prefix of its path; it may include files of its own unit, of
the units on its line, and headers from outside the tree. Each unit's CMakeLists.txt may link, through
corvane_unit(), only the libraries of those units.

Usage: check-includes.py [--root DIR] [--rules FILE]
Exit status 0 when the tree keeps its layers, 1 with one line per fault on standard error, 2 for an unusable
rules file.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
SKIPPED_FOLDERS = {"build", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(<([^>]+)>|"([^"]+)")')
UNIT_CALL = re.compile(r"corvane_unit\s*\(([^)]*)\)", re.S)


class Rules:
    def __init__(self, path):
        self.allowed = {}  # unit pattern -> set of unit patterns, or None for anything
        for number, raw in enumerate(open(path, encoding="utf-8"), 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            unit, sep, deps = line.partition(":")
            unit = unit.strip().rstrip("/")
            if not sep or not unit:
                raise ValueError(f"{path}:{number}: expected 'unit: allowed units'")
            if unit in self.allowed:
                raise ValueError(f"{path}:{number}: '{unit}' has a line already")
            names = deps.split()
            self.allowed[unit] = None if names == ["*"] else set(n.rstrip("/") for n in names)

    def unit_of(self, path):
        """The unit a root-relative path belongs to, or None. "a/*" makes each folder a/x a unit of its own."""
        best = None
        for pattern in self.allowed:
            if pattern.endswith("/*"):
                base = pattern[:-2]
                if not path.startswith(base + "/"):
                    continue
                rest = path[len(base) + 1:]
                if "/" not in rest:
                    continue  # a file directly in base belongs to no folder below it
                unit = base + "/" + rest.split("/", 1)[0]
            elif path == pattern or path.startswith(pattern + "/"):
                unit = pattern
            else:
                continue
            if best is None or len(unit) > len(best[0]):
                best = (unit, pattern)
        return best

    def may_use(self, unit, pattern, other):
        if other == unit:
            return True
        deps = self.allowed[pattern]
        if deps is None:
            return True
        for dep in deps:
            if dep == other or (dep.endswith("/*") and other.startswith(dep[:-1])):
                return True
        return False

    def rule_text(self, unit, pattern):
        deps = self.allowed[pattern]
        return "anything" if deps is None else (" ".join(sorted(deps)) or "nothing of the tree")


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS and not d.startswith("."))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES) or name == "CMakeLists.txt":
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def unit_targets(root, files):
    """Library target name -> the unit folder whose CMakeLists.txt declares it with corvane_unit()."""
    targets = {}
    for path in files:
        if path.endswith("CMakeLists.txt"):
            text = open(os.path.join(root, path), encoding="utf-8").read()
            for call in UNIT_CALL.finditer(text):
                words = call.group(1).split()
                if words:
                    targets[words[0]] = os.path.dirname(path)
    return targets


def check(root, rules):
    faults = []
    files = list(source_files(root))
    targets = unit_targets(root, files)
    for path in files:
        owner = rules.unit_of(path)
        if path.endswith("CMakeLists.txt"):
            text = open(os.path.join(root, path), encoding="utf-8").read()
            for call in UNIT_CALL.finditer(text):
                if owner is None:
                    continue
                unit, pattern = owner
                line = text.count("\n", 0, call.start()) + 1
                for word in call.group(1).split()[1:]:
                    folder = targets.get(word)
                    if folder is None:
                        continue
                    used = rules.unit_of(folder + "/CMakeLists.txt")
                    if used and not rules.may_use(unit, pattern, used[0]):
                        faults.append(f"{path}:{line}: links {word}: {unit} may not use {used[0]} "
                                      f"(it may use {rules.rule_text(unit, pattern)})")
            continue
        if owner is None:
            faults.append(f"{path}: no line of the layer table covers this file's folder")
            continue
        unit, pattern = owner
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(2) or match.group(3)
                used = rules.unit_of(included)
                if used is None:
                    continue  # a header from outside the tree
                if not rules.may_use(unit, pattern, used[0]):
                    faults.append(f"{path}:{number}: #include {match.group(1)}: {unit} may not include {used[0]} "
                                  f"(it may include {rules.rule_text(unit, pattern)})")
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(here), help="the source tree (default: this checkout)")
    parser.add_argument("--rules", default=os.path.join(here, "include-layers.txt"), help="the layer table")
    args = parser.parse_args()
    try:
        rules = Rules(args.rules)
    except (OSError, ValueError) as error:
        print(f"check-includes: {error}", file=sys.stderr)
        return 2
    faults = check(args.root, rules)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check-includes: {len(faults)} layering fault(s); the rules are in {args.rules}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
