#!/usr/bin/env python3
"""Draws the four end-card icons of the song video into app/video/icons/.

Two pictures, each at 150 and 130 pixels: the player's icon (a rounded tile
in night blue with three falling notes landing on a row of keys) and the
composing application's (a warm tile with a staff line and a rising phrase).
Standard library only; 4 x 4 supersampling for smooth edges. Run from the
project folder:  python3 tools/video_icons.py
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SUB = 4


def png(path, size, rgba):
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        raw.extend(rgba[y * size * 4:(y + 1) * size * 4])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += chunk(b"IEND", b"")
    path.write_bytes(data)


def rounded_box(x, y, x0, y0, x1, y1, r):
    """Inside test for a box with rounded corners (unit coordinates)."""
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def corvalune(x, y):
    """Colour (r, g, b, a) of the player's icon at unit point (x, y)."""
    if not rounded_box(x, y, 0.02, 0.02, 0.98, 0.98, 0.22):
        return None
    colour = mix((33, 62, 140), (12, 18, 40), y)
    # Keys: a white bed with two black keys.
    if 0.64 <= y <= 0.86 and 0.14 <= x <= 0.86:
        colour = (236, 238, 242)
        for k in range(1, 4):
            if abs(x - (0.14 + 0.18 * k)) <= 0.006:
                colour = (30, 34, 44)
        for k in (1, 2):
            bx = 0.14 + 0.18 * k
            if abs(x - bx) <= 0.05 and y <= 0.76:
                colour = (24, 26, 32)
    # Three falling notes in the theme's blue, orange and green.
    notes = ((0.23, 0.24, 0.56, (70, 150, 255)), (0.50, 0.14, 0.42, (255, 150, 20)),
             (0.77, 0.30, 0.56, (60, 210, 90)))
    for nx, top, bottom, c in notes:
        if rounded_box(x, y, nx - 0.055, top, nx + 0.055, bottom, 0.04):
            colour = c
    return colour + (255,)


def ostrevik(x, y):
    """Colour of the composing application's icon at unit point (x, y)."""
    if not rounded_box(x, y, 0.02, 0.02, 0.98, 0.98, 0.22):
        return None
    colour = mix((255, 150, 60), (196, 58, 40), (x + y) / 2)
    for k in range(5):
        if abs(y - (0.30 + 0.1 * k)) <= 0.008 and 0.14 <= x <= 0.86:
            colour = (255, 232, 214)
    # A rising phrase of three note heads with stems.
    heads = ((0.30, 0.66), (0.50, 0.56), (0.70, 0.46))
    for hx, hy in heads:
        dx, dy = (x - hx) / 0.075, (y - hy) / 0.055
        c, s = math.cos(-0.4), math.sin(-0.4)
        if (dx * c - dy * s) ** 2 + (dx * s + dy * c) ** 2 <= 1.0:
            colour = (250, 248, 244)
        if abs(x - (hx + 0.066)) <= 0.013 and hy - 0.34 <= y <= hy:
            colour = (250, 248, 244)
    if 0.36 - 0.02 <= y <= 0.36 + 0.02 and 0.366 <= x <= 0.78:
        colour = (250, 248, 244)
    return colour + (255,)


def draw(shape, size):
    out = bytearray(size * size * 4)
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUB):
                for sx in range(SUB):
                    c = shape((px + (sx + 0.5) / SUB) / size, (py + (sy + 0.5) / SUB) / size)
                    if c is None:
                        continue
                    for i in range(3):
                        acc[i] += c[i]
                    acc[3] += 1
            i = (py * size + px) * 4
            if acc[3] > 0:
                for ch in range(3):
                    out[i + ch] = round(acc[ch] / acc[3])
                out[i + 3] = round(255 * acc[3] / (SUB * SUB))
    return out


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("app/video/icons")
    folder.mkdir(parents=True, exist_ok=True)
    for name, shape in (("corvalune", corvalune), ("ostrevik", ostrevik)):
        for size in (150, 130):
            png(folder / f"{name}-{size}.png", size, draw(shape, size))


if __name__ == "__main__":
    main()
