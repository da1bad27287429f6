#!/usr/bin/env python3
"""Writes a C++ header with the address of every label of the demo program, read from its ELF file with nm:
snake_case labels become kPascalCase constants (io_answer -> kIoAnswer) in namespace demo_symbols."""
import argparse
import subprocess
import sys


def constant_name(label):
    return "k" + "".join(part[:1].upper() + part[1:] for part in label.split("_") if part)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--header", required=True)
    args = parser.parse_args()
    listing = subprocess.run([args.nm, "-n", args.elf], check=True, capture_output=True, text=True).stdout
    lines = []
    seen = set()
    for row in listing.splitlines():
        fields = row.split()
        # Code, data and the link script's addresses; the local absolute values of the assembly are not labels.
        if len(fields) != 3 or fields[1] not in "TtDdBbA":
            continue
        name = constant_name(fields[2])
        if not name[1:].isidentifier() or name in seen:
            print(f"symbols_header: label {fields[2]!r} has no constant name of its own", file=sys.stderr)
            return 1
        seen.add(name)
        lines.append(f"inline constexpr uint32_t {name} = 0x{int(fields[0], 16):08X};  // {fields[2]}")
    text = ("// The demo program's labels and their addresses, as demo.elf was linked. Written by symbols_header.py.\n"
            "#pragma once\n\n#include <cstdint>\n\nnamespace demo_symbols {\n" + "\n".join(lines) + "\n}  // namespace demo_symbols\n")
    with open(args.header, "w") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
