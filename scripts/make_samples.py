#!/usr/bin/env python3
"""Writes the sample images of samples/: small SCT files in grey, RGB and CMYK, two of them
with pad bytes, and a PNG for the demo's encode step. Standard library only; the SCT bytes
come from scripts/sctbytes.py."""

import argparse
import os
import struct
import sys
import zlib

sys.dont_write_bytecode = True  # no compiled module left in the source tree
import sctbytes  # noqa: E402

PAD_VALUE = 0xA5  # pad bytes carry no sample; a visible value shows a reader that takes them


def size_for(pixels, dpi, units):
    """A physical size whose resolution truncates to dpi, clear of the boundary."""
    inches = pixels / (dpi + 0.5)
    return inches * 25.4 if units == 0 else inches


def sct_file(title, width, height, separations, sample, pad=False, units=1, dpi=300,
             sizes=None):
    """sample(x, y) gives the tuple of separation samples of a pixel."""
    if sizes is None:
        sizes = (sctbytes.size_text(size_for(height, dpi, units)),
                 sctbytes.size_text(size_for(width, dpi, units)))
    head = sctbytes.header(separations, height, width, title=title, units=units,
                           mask=(1 << separations) - 1, height_size=sizes[0],
                           width_size=sizes[1])
    return bytes(head + sctbytes.data_area(separations, height, width, sample,
                                           pad=1 if pad else 0, pad_value=PAD_VALUE))


def ramp(x, width):
    return x * 255 // (width - 1)


def grey(x, y):
    # A ramp left to right over the top half, right to left below, with a dark bar between.
    level = ramp(x, 64) if y < 24 else 255 - ramp(x, 64)
    return (16 if 22 <= y < 26 else level,)


BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]


def rgb(x, y):
    # Colour bars over the top two thirds, then a red, green and blue ramp.
    if y < 32:
        return BARS[x // 8]
    return (ramp(x, 64), (y - 32) * 16, 255 - ramp(x, 64))


def cmyk_from_inks(c, m, y, k):
    # The file keeps 255 minus each ink amount.
    return (255 - c, 255 - m, 255 - y, 255 - k)


def cmyk(x, y):
    # Four bands, one ink each, ramping from none to full.
    amount = ramp(x, 64)
    inks = [0, 0, 0, 0]
    inks[y // 12] = amount
    return cmyk_from_inks(*inks)


def rgb_odd(x, y):
    return (x * 255 // 32, y * 255 // 20, (x + y) * 255 // 52)


def cmyk_odd(x, y):
    return cmyk_from_inks(x * 255 // 32, y * 255 // 20, 0, 64 if (x // 4 + y // 4) % 2 else 0)


def png_file(width, height, pixel):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    raw = bytearray()
    for y in range(height):
        raw.append(0)  # filter: none
        for x in range(width):
            raw += bytes(pixel(x, y))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def png_pixel(x, y):
    # A diagonal colour gradient with a white frame, so row and column order both show.
    if x in (0, 47) or y in (0, 31):
        return (255, 255, 255)
    return (x * 255 // 47, y * 255 // 31, 255 - (x + y) * 255 // 78)


SAVER_SIZES = (sctbytes.SAVER_HEIGHT_SIZE, sctbytes.SAVER_WIDTH_SIZE)

SAMPLES = {
    "grey.sct": lambda: sct_file(b"grey ramps 64 x 48", 64, 48, 1, grey),
    "rgb.sct": lambda: sct_file(b"colour bars 64 x 48", 64, 48, 3, rgb, units=0,
                                sizes=SAVER_SIZES),
    "cmyk.sct": lambda: sct_file(b"cmyk ink ramps 64 x 48", 64, 48, 4, cmyk, dpi=200),
    "rgb-odd-padded.sct": lambda: sct_file(b"rgb 33 x 21 with pad bytes", 33, 21, 3, rgb_odd,
                                           pad=True, units=0, dpi=150),
    "cmyk-odd-padded.sct": lambda: sct_file(b"cmyk 33 x 21 with pad bytes", 33, 21, 4,
                                            cmyk_odd, pad=True, dpi=72),
    "sample.png": lambda: png_file(48, 32, png_pixel),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.normpath(os.path.join(here, "..", "samples")),
                        help="directory to write into (default: samples/)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for name, make in SAMPLES.items():
        path = os.path.join(args.out, name)
        with open(path, "wb") as f:
            f.write(make())
        print(path)


if __name__ == "__main__":
    main()
