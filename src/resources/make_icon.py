#!/usr/bin/env python3
"""Writes dll.ico, the icon file the resource script names, from the picture
in dll_icon.inc: one 32 x 32 image in 16 colours, laid out exactly as the
library's own copy of the icon (resources.cpp), so that the two are the same
bytes after the icon file's 22-byte directory.

Run it from anywhere after changing the picture:  python3 src/resources/make_icon.py
"""

import pathlib
import re
import struct

HERE = pathlib.Path(__file__).resolve().parent
WIDTH = HEIGHT = 32
COLOURS = 16


def read_art(path):
    text = path.read_text()
    colours = [tuple(int(v, 16) for v in m) for m in
               re.findall(r"\{\s*0x([0-9A-Fa-f]{2}),\s*0x([0-9A-Fa-f]{2}),\s*0x([0-9A-Fa-f]{2})\s*\}", text)]
    rows = re.findall(r'"([.0-9A-F]+)"', text)
    if len(colours) != COLOURS or len(rows) != HEIGHT or any(len(r) != WIDTH for r in rows):
        raise SystemExit(f"{path}: expected {COLOURS} colours and {HEIGHT} rows of {WIDTH} pixels")
    return colours, rows


def icon_image(colours, rows):
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bottom row first
        for x in range(0, WIDTH, 2):
            pixels.append((int(row[x].replace(".", "0"), 16) << 4) | int(row[x + 1].replace(".", "0"), 16))
        for x in range(0, WIDTH, 8):
            byte = 0
            for bit in range(8):
                if row[x + bit] == ".":
                    byte |= 0x80 >> bit
            mask.append(byte)
    header = struct.pack("<IiiHHIIiiII", 40, WIDTH, 2 * HEIGHT, 1, 4, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in colours)
    return header + palette + bytes(pixels) + bytes(mask)


def main():
    colours, rows = read_art(HERE / "dll_icon.inc")
    image = icon_image(colours, rows)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", WIDTH, HEIGHT, COLOURS, 0, 1, 4, len(image), 6 + 16)
    (HERE / "dll.ico").write_bytes(directory + entry + image)


if __name__ == "__main__":
    main()
