#!/usr/bin/env python3
"""Assembles an IOP test program and writes it as a C++ header.

The source is assembled for the R3000 (little-endian), linked at the given base with text and data in one
segment, and flattened with objcopy. The header holds the image as 32-bit words, its base address and every
global or local label with its address, so a test can load the image into IOP RAM and start at a label.
The linked ELF is kept for tests that also run it elsewhere.
"""

import argparse
import pathlib
import re
import subprocess
import sys


def run(*command):
    subprocess.run(command, check=True)


def main():
    parser = argparse.ArgumentParser()
    for tool in ("as", "ld", "objcopy", "nm"):
        parser.add_argument(f"--{tool}", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--name", required=True, help="C++ name prefix, e.g. InterpreterCases")
    args = parser.parse_args()

    elf = pathlib.Path(args.elf)
    obj = elf.with_suffix(".o")
    flat = elf.with_suffix(".bin")
    run(args.__dict__["as"], "-march=r3000", "-EL", "-o", str(obj), args.source)
    run(args.ld, "-m", "elf32ltsmip", "-z", "max-page-size=0x1000", f"-Ttext={args.base}", "-e", "_start", "--no-warn-mismatch",
        "-o", str(elf), str(obj))
    run(args.objcopy, "-O", "binary", "-j", ".text", "-j", ".data", str(elf), str(flat))

    image = flat.read_bytes()
    image += b"\0" * (-len(image) % 4)
    words = [int.from_bytes(image[i:i + 4], "little") for i in range(0, len(image), 4)]

    listing = subprocess.run([args.nm, "-n", str(elf)], check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in listing.splitlines():
        match = re.fullmatch(r"([0-9a-fA-F]+) ([tTdD]) ([A-Za-z_][A-Za-z0-9_]*)", line.strip())
        if match:
            symbols.append((match.group(3), int(match.group(1), 16)))

    name = args.name
    out = [
        "#pragma once",
        f"// Generated from {pathlib.Path(args.source).name} by cmake/iop_image.py; do not edit.",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace iop_fixture {",
        "",
        f"inline constexpr uint32_t k{name}Base = {int(args.base, 0):#x};",
        f"inline constexpr uint32_t k{name}Words[] = {{",
    ]
    for i in range(0, len(words), 8):
        out.append("    " + ", ".join(f"{w:#010x}" for w in words[i:i + 8]) + ",")
    out.append("};")
    out.append(f"inline constexpr struct {{ std::string_view name; uint32_t address; }} k{name}Symbols[] = {{")
    for symbol, address in symbols:
        out.append(f'    {{"{symbol}", {address:#x}}},')
    out.append("};")
    out.append("")
    out.append("}  // namespace iop_fixture")
    pathlib.Path(args.header).write_text("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
