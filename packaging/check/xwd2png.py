#!/usr/bin/env python3
"""Converts a 24- or 32-bit TrueColor XWD screen dump (as `xwd -root` writes on Xvfb) to PNG.
usage: xwd2png.py IN.xwd OUT.png"""
import struct
import sys
import zlib


def shift_of(mask):
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift


def convert(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, version, _fmt, _depth, width, height = fields[:6]
    byte_order, bpp, stride = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    ncolors = fields[19]
    if version != 7 or bpp not in (24, 32):
        raise SystemExit("xwd2png: only 24/32-bit XWD dumps are read (version %d, %d bits)" % (version, bpp))
    pixels = data[header_size + 12 * ncolors:]
    step = bpp // 8
    order = "<" if byte_order == 0 else ">"
    shifts = [shift_of(m) for m in masks]
    rows = []
    for y in range(height):
        line = pixels[y * stride:y * stride + width * step]
        out = bytearray(b"\0")
        for x in range(width):
            chunk = line[x * step:(x + 1) * step]
            v = struct.unpack(order + "I", chunk + b"\0" * (4 - step) if order == "<" else b"\0" * (4 - step) + chunk)[0]
            out += bytes(((v & m) >> s) & 0xFF for m, s in zip(masks, shifts))
        rows.append(bytes(out))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
    with open(dst, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    convert(sys.argv[1], sys.argv[2])
