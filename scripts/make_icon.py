#!/usr/bin/env python3
"""Writes app/res/TVNImport.ico, the program's icon: a white form sheet with
a folded corner and ruled lines, and a green arrow pointing into it (an
export file being taken in). 16x16 and 32x32, 32-bit with alpha.

The icon is checked in; run this only to change it:
    python3 scripts/make_icon.py
"""
import os
import struct

BLUE = (0x2B, 0x5C, 0xA8, 0xFF)
GREEN = (0x2E, 0x8B, 0x3A, 0xFF)
EDGE = (0x50, 0x50, 0x50, 0xFF)
PAPER = (0xFF, 0xFF, 0xFF, 0xFF)
FOLD = (0xC8, 0xC8, 0xC8, 0xFF)
CLEAR = (0, 0, 0, 0)


def draw(n):
    """The picture at n x n pixels, rows from the top, RGBA."""
    s = n / 32.0
    px = [[CLEAR] * n for _ in range(n)]
    left, right, top, bottom = round(8 * s), round(28 * s) - 1, round(2 * s), round(30 * s) - 1
    fold = round(7 * s)
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            if x > right - fold + (y - top):  # the corner cut off
                continue
            edge = x in (left, right) or y in (top, bottom) or x == right - fold + (y - top)
            px[y][x] = EDGE if edge else PAPER
    for y in range(top, top + fold + 1):  # the folded corner
        for x in range(right - fold, right - fold + (y - top) + 1):
            if px[y][x] == PAPER:
                px[y][x] = FOLD
    for i, row in enumerate((11, 15, 19, 23)):  # ruled lines
        y = round(row * s)
        for x in range(round(15 * s), round(25 * s) - (3 if i == 0 else 0)):
            px[y][x] = BLUE
    # The arrow: a shaft and a head pointing right, into the sheet.
    cy = round(17 * s)
    half = max(1, round(2 * s))
    for y in range(cy - half + 1, cy + half):
        for x in range(round(1 * s), round(10 * s)):
            px[y][x] = GREEN
    head = round(6 * s)
    for d in range(head + 1):
        x = round(10 * s) + d
        for y in range(cy - head + d, cy + head - d + 1):
            if 0 <= y < n and x < n:
                px[y][x] = GREEN
    return px


def image(n):
    """One icon image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    px = draw(n)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((r, g, b, a)[i] for i in (2, 1, 0, 3))
                   for row in reversed(px) for (r, g, b, a) in row)
    stride = ((n + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(px):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + xor + bytes(mask)


def main():
    sizes = (16, 32)
    images = [image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    path = os.path.join(os.path.dirname(__file__), "..", "app", "res", "TVNImport.ico")
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
