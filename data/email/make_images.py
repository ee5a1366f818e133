#!/usr/bin/python3
"""Draws the six pictures of the sample welcome letter as small PNG files.

Run from anywhere: python3 data/email/make_images.py [OUT_DIR]
(default: the images folder beside this script). Only zlib and struct are
used, so the output is the same on every machine.
"""
import pathlib
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, pixel):
    """pixel(x, y) -> (r, g, b); returns the bytes of an 8-bit RGB PNG."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter type: none
        for x in range(width):
            rows.extend(pixel(x, y))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def banner(top, bottom):
    def pixel(x, y):
        t = y / 47
        return tuple(int(a + (b - a) * t) for a, b in zip(top, bottom))
    return pixel


def stripes(a, b, width):
    return lambda x, y: a if (x // width) % 2 == 0 else b


def disc(fg, bg, cx, cy, r):
    return lambda x, y: fg if (x - cx) ** 2 + (y - cy) ** 2 <= r * r else bg


def checker(a, b, size):
    return lambda x, y: a if ((x // size) + (y // size)) % 2 == 0 else b


def signature(x, y):
    # A wavy ink line on paper.
    wave = 16 + int(8 * (((x % 24) - 12) / 12) ** 2)
    return (20, 40, 120) if abs(y - wave) <= 1 else (250, 248, 240)


PICTURES = [
    ("welcome.png", 160, 48, banner((40, 90, 200), (120, 200, 255))),
    ("quote.png", 64, 64, stripes((255, 210, 80), (250, 250, 250), 8)),
    ("dorvan.png", 48, 48, disc((200, 60, 60), (255, 255, 255), 24, 24, 18)),
    ("telegram.png", 32, 32, disc((40, 160, 220), (255, 255, 255), 16, 16, 14)),
    ("sign.png", 96, 32, signature),
    ("footer.png", 160, 24, checker((60, 60, 60), (90, 90, 90), 6)),
]


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "images"
    out.mkdir(parents=True, exist_ok=True)
    for name, width, height, pixel in PICTURES:
        (out / name).write_bytes(png(width, height, pixel))


if __name__ == "__main__":
    main()
