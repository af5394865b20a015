#!/usr/bin/env python3
"""Writes the fuzzers' seed images into fuzz/seeds/: small baseline JPEG files
made with cjpeg (libjpeg-turbo's command), one per layout the decoder
accepts, with and without restart intervals, at odd and tiny sizes, and a few
progressive ones (standard progression, spectral selection alone, successive
approximation with restart intervals). A few
carry leading parameter bytes (see fuzz_support.h) so that the fuzzers start
from other options and margins than the defaults too.

    fuzz/make_seeds.py            # needs cjpeg on the PATH
"""
import math
import pathlib
import subprocess
import tempfile

SEEDS = pathlib.Path(__file__).resolve().parent / "seeds"


def picture(width, height, channels, flat=False):
    """A gradient with a few hard edges, so that the blocks have AC terms; or,
    for the large sizes, stripes of flat colour that cost a few bits a block."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            if flat:
                v = 40 + 160 * ((x // 64 + y // 64) % 2)
                out += bytes((v, 255 - v, 128)[:channels]) if channels == 3 else bytes((v,))
                continue
            r = (x * 255) // max(width - 1, 1)
            g = (y * 255) // max(height - 1, 1)
            b = 255 if (x // 4 + y // 4) % 2 else 32
            b = int(b * (0.5 + 0.5 * math.sin(x * 0.7 + y * 0.3)))
            out += bytes((r, g, b)[:channels]) if channels == 3 else bytes(((r + g + b) // 3,))
    return bytes(out)


def cjpeg(width, height, grey, args):
    magic = b"P5" if grey else b"P6"
    flat = width * height > 4096
    pnm = magic + b"\n%d %d\n255\n" % (width, height) + picture(width, height, 1 if grey else 3, flat)
    cmd = ["cjpeg", "-baseline"] + (["-grayscale"] if grey else []) + args
    return subprocess.run(cmd, input=pnm, stdout=subprocess.PIPE, check=True).stdout


# cjpeg scan scripts: each scan's components, then ": Ss Se Ah Al".
SPECTRAL = "0 1 2: 0 0 0 0;\n0: 1 9 0 0;\n0: 10 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n"
APPROXIMATION = ("0: 0 0 0 2;\n1: 0 0 0 1;\n2: 0 0 0 1;\n0: 1 5 0 2;\n0: 6 63 0 2;\n1: 1 63 0 1;\n"
                 "2: 1 63 0 1;\n0: 1 63 2 1;\n0: 0 0 2 1;\n0 1 2: 0 0 1 0;\n0: 1 63 1 0;\n1: 1 63 1 0;\n"
                 "2: 1 63 1 0;\n")


SCRIPTS = tempfile.TemporaryDirectory()


def scans(script):
    """cjpeg arguments for a scan script, written to a temporary file."""
    path = pathlib.Path(SCRIPTS.name) / ("scans-%d.txt" % abs(hash(script)))
    path.write_text(script)
    return ["-scans", str(path)]


# name, width, height, grey, cjpeg arguments, leading parameter bytes
IMAGES = [
    ("grey-16x16.jpg", 16, 16, True, ["-quality", "75"], b""),
    ("grey-1x1.jpg", 1, 1, True, [], b""),
    ("grey-23x9-rst2.jpg", 23, 9, True, ["-restart", "2B", "-optimize"], b""),
    ("h2v2-17x13.jpg", 17, 13, False, ["-sample", "2x2"], b""),
    ("h2v2-1x1.jpg", 1, 1, False, ["-sample", "2x2"], b""),
    ("h2v2-40x24-rst1.jpg", 40, 24, False, ["-sample", "2x2", "-restart", "1B"], b""),
    ("h2v1-24x16.jpg", 24, 16, False, ["-sample", "2x1"], b""),
    ("h2v1-35x7-rst3-opt.jpg", 35, 7, False, ["-sample", "2x1", "-restart", "3B", "-optimize"], b""),
    ("h1v1-16x8.jpg", 16, 8, False, ["-sample", "1x1"], b""),
    ("h1v1-33x9-rst5.jpg", 33, 9, False, ["-sample", "1x1", "-restart", "5B", "-quality", "100"], b""),
    ("h1v1-8x8-q5-opt.jpg", 8, 8, False, ["-sample", "1x1", "-quality", "5", "-optimize"], b""),
    # more than 256 blocks across or down (the crop's block walk), and wider
    # than 1100 pixels (the automatic size halves it)
    ("grey-2100x8.jpg", 2100, 8, True, [], b""),
    ("h2v2-16x2100-rst9.jpg", 16, 2100, False, ["-sample", "2x2", "-restart", "9B"], b""),
    ("h2v1-1104x16.jpg", 1104, 16, False, ["-sample", "2x1"], b""),
    # options 1/4 with the status procedure aborting at its 3rd call; as crop
    # parameters, margins 0x40, 3, 0, 0
    ("params-quarter-abort3-h2v2-40x24.jpg", 40, 24, False, ["-sample", "2x2"], b"\x40\x03"),
    # margins 1, 1, 1, 1 and decode options 1/2 + auto; as decode parameters,
    # options 1 (half size) and the status procedure aborting at its first call
    ("params-margins1-h1v1-33x9-rst5.jpg", 33, 9, False, ["-sample", "1x1", "-restart", "5B"],
     b"\x01\x01\x01\x01\x00\x03"),
    # luma only, no status procedure; as margins 4 (left), 0x80 (top)
    ("params-luma-nostatus-h2v1-35x7.jpg", 35, 7, False, ["-sample", "2x1"], b"\x04\x80"),
    # eighth size; margins 0x80, 0, 2, 2
    ("params-eighth-grey-23x9.jpg", 23, 9, True, [], b"\x80\x00\x02\x02"),
    # progressive frames
    ("progressive-h2v2-17x13.jpg", 17, 13, False, ["-sample", "2x2", "-progressive"], b""),
    ("progressive-grey-23x9-rst2.jpg", 23, 9, True, ["-progressive", "-restart", "2B"], b""),
    ("progressive-h2v1-24x16-spectral.jpg", 24, 16, False, ["-sample", "2x1"] + scans(SPECTRAL), b""),
    ("progressive-h1v1-33x9-approximation-rst3.jpg", 33, 9, False,
     ["-sample", "1x1", "-restart", "3B"] + scans(APPROXIMATION), b""),
]


def main():
    SEEDS.mkdir(exist_ok=True)
    for name, width, height, grey, args, prefix in IMAGES:
        (SEEDS / name).write_bytes(prefix + cjpeg(width, height, grey, args))


if __name__ == "__main__":
    main()
