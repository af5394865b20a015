#!/usr/bin/env python3
"""Draws the bundled sample picture and compresses it to samples/sample.jpg.

The picture is synthetic, 320 x 240: a colour-wheel gradient background, a
sun with soft rings, overlapping shapes with hard edges, a grey ramp, a
checkerboard and lines of block letters, so that every stage of a decoder
(smooth areas, sharp edges, saturated colours, fine detail) has something to
show. It is written as a binary PPM and turned into a baseline JPEG with
4:2:0 chroma sampling at quality 85 by cjpeg (package libjpeg-turbo-progs).

    python3 samples/make_sample.py            # writes samples/sample.jpg
    python3 samples/make_sample.py --ppm X    # also keeps the PPM as X
"""

import argparse
import colorsys
import math
import pathlib
import subprocess
import sys
import tempfile

WIDTH, HEIGHT = 320, 240
HERE = pathlib.Path(__file__).resolve().parent

# A 5 x 7 block font for the letters the caption uses.
FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "J": ["00111", "00010", "00010", "00010", "00010", "10010", "01100"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "Z": ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    ".": ["00000", "00000", "00000", "00000", "00000", "01100", "01100"],
    ":": ["00000", "01100", "01100", "00000", "01100", "01100", "00000"],
    " ": ["00000"] * 7,
}


def background(x, y):
    # Hue turns around the picture's centre; brightness falls towards the bottom.
    angle = math.atan2(y - HEIGHT / 2, x - WIDTH / 2)
    hue = (angle / (2 * math.pi)) % 1.0
    value = 0.95 - 0.45 * y / HEIGHT
    r, g, b = colorsys.hsv_to_rgb(hue, 0.55, value)
    return [int(r * 255), int(g * 255), int(b * 255)]


def draw():
    img = [[background(x, y) for x in range(WIDTH)] for y in range(HEIGHT)]

    def put(x, y, rgb):
        if 0 <= x < WIDTH and 0 <= y < HEIGHT:
            img[y][x] = list(rgb)

    def blend(x, y, rgb, alpha):
        if 0 <= x < WIDTH and 0 <= y < HEIGHT:
            img[y][x] = [int(c * (1 - alpha) + n * alpha) for c, n in zip(img[y][x], rgb)]

    # A sun with rings that fade out.
    cx, cy = 250, 60
    for y in range(HEIGHT):
        for x in range(WIDTH):
            d = math.hypot(x - cx, y - cy)
            if d < 28:
                put(x, y, (255, 220, 40))
            elif d < 60:
                blend(x, y, (255, 240, 120), 0.5 * (1 + math.cos(d * 0.6)) * (60 - d) / 32)

    # Overlapping hard-edged shapes: a rectangle, a disc and a triangle.
    for y in range(110, 190):
        for x in range(20, 120):
            put(x, y, (200, 30, 40))
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if math.hypot(x - 120, y - 150) < 40:
                blend(x, y, (30, 60, 210), 0.8)
    for y in range(120, 200):
        half = (y - 120) * 0.6
        for x in range(int(200 - half), int(200 + half) + 1):
            put(x, y, (40, 170, 60))

    # A grey ramp and a checkerboard of shrinking squares.
    for y in range(205, 220):
        for x in range(20, 300):
            v = (x - 20) * 255 // 279
            put(x, y, (v, v, v))
    for y in range(100, 196):
        for x in range(236, 300):
            size = 2 + (y - 100) // 24
            dark = ((x // size) + (y // size)) % 2 == 0
            put(x, y, (20, 20, 20) if dark else (240, 240, 240))

    # Block letters: a caption and a line of small print.
    def text(s, x0, y0, scale, rgb):
        for i, ch in enumerate(s):
            glyph = FONT.get(ch, FONT[" "])
            for gy, row in enumerate(glyph):
                for gx, bit in enumerate(row):
                    if bit == "1":
                        for sy in range(scale):
                            for sx in range(scale):
                                put(x0 + (i * 6 + gx) * scale + sx, y0 + gy * scale + sy, rgb)

    text("ZUROZUV", 22, 18, 4, (20, 20, 60))
    text("ZUROZUV", 20, 16, 4, (255, 255, 255))
    text("BASELINE JPEG DECODER 2.0", 20, 60, 1, (10, 10, 10))
    text("SAMPLE: SMOOTH AND SHARP", 20, 72, 1, (250, 250, 250))
    text("COLOURS GREYS LINES DOTS", 20, 84, 1, (120, 0, 90))

    # Thin diagonal lines for ringing around edges.
    for i in range(0, 60):
        put(140 + i, 40 + i // 2, (0, 0, 0))
        put(140 + i, 44 + i // 3, (255, 255, 255))
    return img


def write_ppm(img, path):
    with open(path, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT))
        out.write(bytes(c for row in img for px in row for c in px))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ppm", help="also keep the drawn picture as this PPM file")
    parser.add_argument("--out", default=str(HERE / "sample.jpg"), help="JPEG to write (default samples/sample.jpg)")
    args = parser.parse_args()

    img = draw()
    with tempfile.TemporaryDirectory() as tmp:
        ppm = args.ppm or str(pathlib.Path(tmp) / "sample.ppm")
        write_ppm(img, ppm)
        try:
            subprocess.run(["cjpeg", "-quality", "85", "-sample", "2x2,1x1,1x1", "-baseline", "-outfile", args.out,
                            ppm], check=True)
        except FileNotFoundError:
            sys.exit("cjpeg not found: install libjpeg-turbo-progs")


if __name__ == "__main__":
    main()
