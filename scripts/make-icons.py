#!/usr/bin/env python3
"""Draws Pelorn's window icon (a comet with its tail over a dark sky) as PNG and ICO."""
import math, struct, sys, zlib
from pathlib import Path

def draw(size):
    px = []
    cx, cy, r = size * 0.68, size * 0.32, size * 0.13
    for y in range(size):
        row = bytearray()
        for x in range(size):
            # dark blue disc background with a soft edge
            dx, dy = x - size / 2 + 0.5, y - size / 2 + 0.5
            d = math.hypot(dx, dy) / (size / 2)
            a = 255 if d < 0.96 else max(0, int(255 * (1 - (d - 0.96) / 0.04)))
            rgb = [20, 30, 70]
            # tail: a widening band from the nucleus to the lower left
            tx, ty = (x - cx), (y - cy)
            along = -(tx + ty * -1) / math.sqrt(2)  # distance along the tail direction
            across = abs(tx - ty * -1) / math.sqrt(2)
            if along > 0:
                width = r * (0.6 + along / size * 1.6)
                if across < width:
                    f = (1 - across / width) * max(0.0, 1 - along / (size * 0.75))
                    rgb = [int(c + (t - c) * f) for c, t in zip(rgb, (120, 200, 255))]
            dn = math.hypot(tx, ty)
            if dn < r:
                f = 1 - dn / r
                rgb = [int(c + (255 - c) * min(1, f * 2)) for c in rgb]
            row += bytes(rgb + [a])
        px.append(bytes(row))
    return px

def png(size):
    raw = b"".join(b"\0" + row for row in draw(size))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)

dest = Path(sys.argv[1] if len(sys.argv) > 1 else "assets")
dest.mkdir(parents=True, exist_ok=True)
(dest / "fink-logo.png").write_bytes(png(256))
(dest / "fink-logo.ico").write_bytes(ico([16, 32, 48, 256]))
