#!/usr/bin/env python3
"""Draws the window's 256 x 256 RGBA icon: a dark rounded tile holding an
octave of keys, one of them lit, under a blue rim. Written once; the PNG
beside this script is what the program embeds. Run: draw_icon.py OUT.png"""
import struct
import sys
import zlib

SIZE = 256
SUB = 4  # samples per pixel side


def rounded(x, y, x0, y0, x1, y1, r):
    """Whether (x, y) lies in the rectangle x0..x1, y0..y1 with corners of radius r."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def hex_rgb(h):
    return tuple(int(h[i:i + 2], 16) for i in (1, 3, 5))


RIM = hex_rgb("#3C8CF0")
TILE = hex_rgb("#1E222C")
WHITE = hex_rgb("#D6DAE2")
BLACK = hex_rgb("#101216")
LIT = hex_rgb("#C33200")

WHITE_KEYS = 7
KEYS_X0, KEYS_X1 = 40.0, 216.0
KEYS_Y0, KEYS_Y1 = 56.0, 206.0
KEY_W = (KEYS_X1 - KEYS_X0) / WHITE_KEYS
BLACK_AFTER = (0, 1, 3, 4, 5)  # black keys follow these white keys
LIT_WHITE = 2  # the lit key: E


def sample(x, y):
    """The colour and coverage (0 or 1) of one sample."""
    if not rounded(x, y, 8, 8, 248, 248, 44):
        return None
    if not rounded(x, y, 14, 14, 242, 242, 38):
        return RIM
    for b in BLACK_AFTER:
        bx = KEYS_X0 + (b + 1) * KEY_W
        if rounded(x, y, bx - KEY_W * 0.32, KEYS_Y0, bx + KEY_W * 0.32, KEYS_Y0 + 92, 4):
            return BLACK
    for w in range(WHITE_KEYS):
        x0 = KEYS_X0 + w * KEY_W + 2
        if rounded(x, y, x0, KEYS_Y0, x0 + KEY_W - 4, KEYS_Y1, 6):
            return LIT if w == LIT_WHITE else WHITE
    return TILE


def main(out):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            r = g = b = a = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                # Unmultiplied colour: the average of the covered samples.
                row += bytes((r // a, g // a, b // a, a * 255 // (SUB * SUB)))
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + \
        chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
