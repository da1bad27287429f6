#!/usr/bin/env python3
"""Reads a PNG file on its own (chunks, zlib, row filters) and prints one line:
width height bit_depth colour_type flevel sample...
flevel is the FLEVEL field of the zlib header that starts the first IDAT chunk; the samples are the
decoded image, row by row, each channel sample as a decimal integer (16-bit samples big-endian as
stored)."""
import struct
import sys
import zlib

CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}


def main(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG")
    pos, idat, first_idat = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            if first_idat is None:
                first_idat = body
            idat += body
        pos += 12 + length
    (cmf_flg,) = struct.unpack(">H", first_idat[:2])
    flevel = (cmf_flg >> 6) & 3
    raw = zlib.decompress(idat)
    bpp = CHANNELS[colour] * depth // 8
    stride = width * bpp
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        ftype, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if ftype == 1:
                line[x] = (line[x] + a) & 255
            elif ftype == 2:
                line[x] = (line[x] + b) & 255
            elif ftype == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 255
        rows.append(bytes(line))
        prev = line
    samples = []
    for line in rows:
        if depth == 16:
            samples += [v for (v,) in struct.iter_unpack(">H", line)]
        else:
            samples += list(line)
    print(width, height, depth, colour, flevel, *samples)


if __name__ == "__main__":
    main(sys.argv[1])
