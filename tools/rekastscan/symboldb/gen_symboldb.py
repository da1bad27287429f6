#!/usr/bin/env python3
"""Builds the analyzer's signature database from MIPS object files.

  gen_symboldb.py --library NAME --out DIR [--names FILE] [--max-depth N] INPUT...

Every INPUT is an ELF relocatable object or an ar archive of them (32-bit little-endian MIPS).
Each sized function symbol defined in an executable section (only the names listed in FILE,
one per line, when --names is given) becomes one record of DIR/symbols.json: the SHA-1 of its
bytes with the relocated bits cleared, its size and its relocations. With --names, every other
function of the inputs whose masked bytes are those of a listed one (a look-alike such as scanf
beside printf) becomes a record too, so that the analyzer, finding both at one place, names
neither; another name of the very same code (an alias) does not. DIR/tree.json is the prefix
tree over the first words of all records that leads the analyzer to candidates.
"""

import argparse
import hashlib
import json
import os
import struct
import sys

SHT_SYMTAB, SHT_REL, SHT_RELA, SHT_NOBITS = 2, 9, 4, 8
SHF_EXECINSTR = 4
STT_FUNC = 2

# MIPS relocation numbers to the database's kinds. GOT and call-slot offsets fill a 16-bit
# immediate like a gp-relative offset; a JALR hint lets the linker rewrite the whole word.
KIND_BY_TYPE = {
    2: "MIPS_32", 4: "MIPS_26", 5: "MIPS_HI16", 6: "MIPS_LO16", 7: "MIPS_GPREL16", 8: "MIPS_LITERAL",
    9: "MIPS_GPREL16", 10: "MIPS_LO16", 11: "MIPS_GPREL16", 19: "MIPS_GPREL16", 20: "MIPS_GPREL16",
    21: "MIPS_GPREL16", 22: "MIPS_HI16", 23: "MIPS_LO16", 30: "MIPS_HI16", 31: "MIPS_LO16", 37: "MIPS_32",
}
MASK_BY_KIND = {"NONE": 0xFFFFFFFF, "MIPS_26": 0xFC000000, "MIPS_HI16": 0xFFFF0000, "MIPS_LO16": 0xFFFF0000,
                "MIPS_GPREL16": 0xFFFF0000, "MIPS_LITERAL": 0xFFFF0000, "MIPS_32": 0}


def ar_members(blob):
    """Yields (name, bytes) of the members of a GNU ar archive."""
    pos, long_names = 8, b""
    while pos + 60 <= len(blob):
        header = blob[pos:pos + 60]
        name, size = header[:16].decode().strip(), int(header[48:58])
        data = blob[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name == "//":
            long_names = data
        elif name in ("/", "/SYM64/"):
            continue
        else:
            if name.startswith("/") and name[1:].isdigit():
                start = int(name[1:])
                name = long_names[start:long_names.index(b"/\n", start)].decode()
            yield name.rstrip("/"), data


def object_functions(blob, where):
    """Yields (name, bytes, {offset: kind}, (section, value)) for the sized functions of one object."""
    if blob[:4] != b"\x7fELF" or blob[4] != 1 or blob[5] != 1:
        return
    shoff, = struct.unpack_from("<I", blob, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", blob, 46)
    sections = [struct.unpack_from("<IIIIIIIIII", blob, shoff + i * shentsize) for i in range(shnum)]

    def raw(i):
        s = sections[i]
        return b"" if s[1] == SHT_NOBITS else blob[s[4]:s[4] + s[5]]

    relocations = {}  # section index to {offset: kind}
    for s in sections:
        if s[1] not in (SHT_REL, SHT_RELA):
            continue
        entry = 8 if s[1] == SHT_REL else 12
        table = relocations.setdefault(s[7], {})
        for at in range(s[4], s[4] + s[5], entry):
            offset, info = struct.unpack_from("<II", blob, at)
            kind = KIND_BY_TYPE.get(info & 0xFF, "MIPS_32")
            if info & 0xFF:
                table[offset & ~3] = kind
    for s in sections:
        if s[1] != SHT_SYMTAB:
            continue
        strings = raw(s[6])
        for at in range(s[4] + s[9], s[4] + s[5], s[9]):
            name_at, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", blob, at)
            if info & 0xF != STT_FUNC or size == 0 or not 0 < shndx < shnum:
                continue
            if not sections[shndx][2] & SHF_EXECINSTR:
                continue
            name = strings[name_at:strings.index(b"\0", name_at)].decode()
            code = raw(shndx)[value:value + size]
            if len(code) != size or size % 4:
                print(f"gen_symboldb: {where}: skipping {name}: size {size} does not fit", file=sys.stderr)
                continue
            relocated = {off - value: kind for off, kind in relocations.get(shndx, {}).items()
                         if value <= off and off + 4 <= value + size}
            yield name, code, relocated, (shndx, value)


def masked(code, relocated):
    words = list(struct.unpack(f"<{len(code) // 4}I", code))
    for offset, kind in relocated.items():
        words[offset // 4] &= MASK_BY_KIND[kind]
    return words


def build(args):
    wanted = None
    if args.names:
        with open(args.names) as f:
            wanted = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    functions = []  # (name, digest, record, where the code lies: input, member, section, value)
    for path in args.inputs:
        with open(path, "rb") as f:
            blob = f.read()
        members = ar_members(blob) if blob[:8] == b"!<arch>\n" else [(os.path.basename(path), blob)]
        for index, (member, data) in enumerate(members):
            for name, code, relocated, place in object_functions(data, f"{path}({member})"):
                words = masked(code, relocated)
                digest = hashlib.sha1(struct.pack(f"<{len(words)}I", *words)).hexdigest()
                record = {"words": words, "relocated": relocated, "size": len(code)}
                functions.append((name, digest, record, (path, index) + place))

    records = {}  # (name, hash) -> record
    listed = {}  # digest -> places of the listed functions with those bytes
    for name, digest, record, place in functions:
        if wanted is None or name in wanted:
            records.setdefault((name, digest), record)
            listed.setdefault(digest, set()).add(place)
    look_alikes = 0
    if wanted is not None:
        for name, digest, record, place in functions:
            if name in wanted or digest not in listed or place in listed[digest] or (name, digest) in records:
                continue
            records[(name, digest)] = record
            look_alikes += 1

    symbols, root = {}, {"offset": 0, "next": {}}
    for (name, digest), r in sorted(records.items()):
        variant = "00000000"
        symbols.setdefault(args.library, {}).setdefault(name, {})[digest] = {variant: {
            "library": args.library,
            "size": r["size"],
            "type": "FUNCTION",
            "relocations": {f"0x{off:x}": {"type": kind} for off, kind in sorted(r["relocated"].items())},
        }}
        node = root
        for i, word in enumerate(r["words"][:args.max_depth]):
            kind = r["relocated"].get(4 * i, "NONE")
            node = node["next"].setdefault((word, kind), {"offset": 4 * i + 4, "next": {}})
        node.setdefault("symbols", []).append(
            {"library": args.library, "name": name, "hash": digest, "variant": 0})

    def emit(node, parent_offset):
        out = {"offset": node["offset"], "skip": node["offset"] - parent_offset - 4}
        if node.get("symbols"):
            out["symbols"] = node["symbols"]
        if node["next"]:
            edges = []
            for (word, kind), child in node["next"].items():
                match = {"value": word}
                if kind != "NONE":
                    match["relocation"] = {"type": kind}
                edges.append({"match": match, "child": emit(child, node["offset"])})
            out["next"] = edges
        return out

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "symbols.json"), "w") as f:
        json.dump(symbols, f, separators=(",", ":"), sort_keys=True)
    with open(os.path.join(args.out, "tree.json"), "w") as f:
        json.dump(emit(root, -4), f, separators=(",", ":"))
    print(f"gen_symboldb: {len(records)} record(s), {look_alikes} of them look-alikes, from {len(args.inputs)} "
          f"input(s) into {args.out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--names")
    parser.add_argument("--max-depth", type=int, default=16, help="words in a signature path")
    parser.add_argument("inputs", nargs="+")
    build(parser.parse_args())


if __name__ == "__main__":
    main()
