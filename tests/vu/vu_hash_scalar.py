#!/usr/bin/env python3
"""The scalar content hash of a 16 KiB VU1 micro-memory image, written from its definition alone.

Usage: vu_hash_scalar.py zero|counting
Prints "<low> <high>" as 16 hexadecimal digits each. The "counting" image holds byte i = i & 0xFF.
"""

import struct
import sys

MASK = (1 << 64) - 1
K1 = 0x9E3779B97F4A7C15
K2 = 0xC2B2AE3D27D4EB4F
K3 = 0x165667B19E3779F9
K4 = 0xD6E8FEB86659FD93


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def mix(x):
    x ^= x >> 33
    x = (x * 0xFF51AFD7ED558CCD) & MASK
    x ^= x >> 33
    x = (x * 0xC4CEB9FE1A85EC53) & MASK
    x ^= x >> 33
    return x


def scalar_hash(image):
    h1 = 0x13198A2E03707344
    h2 = 0x243F6A8885A308D3
    for i in range(0, len(image), 8):
        (w,) = struct.unpack_from("<Q", image, i)
        h2 = (rotl(h2 ^ ((w * K1) & MASK), 31) * K2) & MASK
        h1 = (rotl((h1 + ((w ^ K3) * K4)) & MASK, 27) * K1 + i) & MASK
    low = mix(rotl(h1, 17) ^ h2)
    high = mix((h2 * K3 + h1) & MASK)
    return low, high


def main():
    kind = sys.argv[1]
    if kind == "zero":
        image = bytes(16384)
    elif kind == "counting":
        image = bytes(i & 0xFF for i in range(16384))
    else:
        sys.exit("unknown image " + kind)
    low, high = scalar_hash(image)
    print("%016x %016x" % (low, high))


if __name__ == "__main__":
    main()
