#!/usr/bin/env python3
"""Prints fields of a GS savestate block (version 9 layout) as "name value" lines.

Usage: savestate_fields.py <block file> <local memory byte offset>...
Offsets come from the block layout table, independently of the code that writes the block.
"""
import struct
import sys

LOCAL_MEMORY = 0x1A9
PATHS = 0x4001A9
INTERNAL_Q = 0x4001F9
BLOCK_BYTES = 0x4001FD


def main():
    block = open(sys.argv[1], "rb").read()
    print("size", len(block))
    u32 = lambda at: struct.unpack_from("<I", block, at)[0]
    u64 = lambda at: struct.unpack_from("<Q", block, at)[0]
    print("version", u32(0x000))
    print("PRIM", hex(u64(0x004)))
    print("TEXA", hex(u64(0x024)))
    print("TRXREG", hex(u64(0x074)))
    # Context 2 starts at 0x0DC; FRAME is its eleventh register.
    print("FRAME_2", hex(u64(0x0DC + 10 * 8)))
    r, g, b, a, q = struct.unpack_from("<BBBBf", block, 0x13C)
    print("RGBAQ", r, g, b, a, q)
    print("transfer_total", struct.unpack_from("<i", block, 0x19C)[0])
    print("transfer_isWrite", block[0x1A8])
    for offset in sys.argv[2:]:
        offset = int(offset, 0)
        print("memory", hex(offset), block[LOCAL_MEMORY + offset])
    tag0, tag1, regs, reg_index = struct.unpack_from("<IIQI", block, PATHS + 20)  # path 2
    print("path2_nloop", tag0 & 0x7FFF)
    print("path2_nreg", tag1 >> 28)
    print("path2_regIndex", reg_index)
    print("internalQ", struct.unpack_from("<f", block, INTERNAL_Q)[0])
    print("end", INTERNAL_Q + 4 == BLOCK_BYTES)


if __name__ == "__main__":
    main()
