#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into fuzz/corpus/<harness>/: small valid SCT
files of each kind (grey, RGB, CMYK, odd widths with pad bytes), cut-off headers and data
areas for the probe and the loader, and save requests for fuzz_save in the byte layout that
fuzz/fuzz_save.cpp reads. Standard library only, with scripts/sctbytes.py; run it again
after changing a layout."""

import argparse
import os
import shutil
import sys

sys.dont_write_bytecode = True  # no compiled module left in the source tree
import sctbytes  # noqa: E402
from sctbytes import HEADER_SIZE  # noqa: E402


def header(separations, lines, pixels, **fields):
    return sctbytes.header(separations, lines, pixels, title=b"corpus image", **fields)


def sct(separations, lines, pixels, pad=0, **fields):
    return bytes(header(separations, lines, pixels, **fields) +
                 sctbytes.data_area(separations, lines, pixels, pad=pad))


def load_corpus():
    grey = sct(1, 2, 3)
    rgb = sct(3, 2, 3)
    cmyk = sct(4, 2, 3)
    return {
        "grey-3x2.sct": grey,
        "rgb-3x2.sct": rgb,
        "cmyk-3x2.sct": cmyk,
        "grey-4x3-padded.sct": sct(1, 3, 4, pad=1),
        "rgb-5x2-padded.sct": sct(3, 2, 5, pad=1),
        "rgb-1x1-padded.sct": sct(3, 1, 1, pad=1),
        "cmyk-1x2-padded.sct": sct(4, 2, 1, pad=1),
        "cmyk-3x1-padded.sct": sct(4, 1, 3, pad=1),
        "rgb-no-lines.sct": sct(3, 0, 4),
        # A 2 KB file claiming the largest image the counts can describe: refused at once.
        "cmyk-claims-huge-image.sct": bytes(header(4, 2147483647, 2147483646)),
        "rgb-short-data.sct": rgb[:-5],
        "cmyk-short-data.sct": cmyk[:HEADER_SIZE + 7],
        "cut-in-mask.sct": rgb[:1027],
        "cut-in-line-count.sct": rgb[:1060],
        "cut-in-pixel-count.sct": rgb[:1075],
    }


def probe_corpus():
    # The probe reads no further than 1080: headers alone are enough.
    return {
        "grey.sct": bytes(header(1, 2, 3)),
        "rgb-millimetres.sct": bytes(header(3, 800, 1024, units=0,
                                            height_size=sctbytes.SAVER_HEIGHT_SIZE,
                                            width_size=sctbytes.SAVER_WIDTH_SIZE)),
        "cmyk-mask-15.sct": bytes(header(4, 2, 3, mask=15)),
        "rgb-spaces-in-count.sct": bytes(header(3, 2, 3))[:1057] + b"        480" +
                                   bytes(header(3, 2, 3))[1068:],
        "cut-in-signature.sct": bytes(header(3, 2, 3))[:81],
        "cut-in-mask.sct": bytes(header(3, 2, 3))[:1027],
        "cut-before-line-sign.sct": bytes(header(3, 2, 3))[:1056],
        "cut-in-pixel-count.sct": bytes(header(3, 2, 3))[:1070],
    }


def save_request(width, height, view=0, status=0, depth=0, short_write=0, fail_open=False,
                 pixels=b""):
    """fuzz_save's input: each field is the byte that selects it, see fuzz/fuzz_save.cpp."""
    width_code = (width + 3) % 20 if width < 17 else width + 111
    return bytes([width_code, (height + 3) % 20, view, status, depth,
                  short_write & 0xFF, short_write >> 8, 1 if fail_open else 0]) + pixels


def ramp(count):
    return bytes((i * 37 + 11) & 0xFF for i in range(count))


def save_corpus():
    return {
        "rgb-3x2": save_request(3, 2, pixels=ramp(24)),
        "rgb-5x3-bottom-up": save_request(5, 3, view=3, pixels=ramp(48)),
        "rgb-1x1": save_request(1, 1, pixels=b"\x01\x02\x03"),
        "rgb-37x2": save_request(37, 2, pixels=ramp(2 * 112)),
        "zero-width": save_request(0, 4),
        "zero-height": save_request(6, 0),
        "negative-width": save_request(-1, 2),
        "depth-8": save_request(3, 2, depth=6, pixels=ramp(8)),
        "init-fails": save_request(3, 2, status=4),
        "open-fails": save_request(3, 2, fail_open=True),
        "short-header-write": save_request(3, 2, short_write=1000, pixels=ramp(24)),
        "short-line-write": save_request(3, 2, short_write=1972, pixels=ramp(24)),
    }


def write(directory, files, clear=True):
    """The files in `directory`; with `clear`, nothing else is left in it."""
    if clear and os.path.isdir(directory):
        shutil.rmtree(directory)
    os.makedirs(directory, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(root, "fuzz", "corpus"),
                        help="corpus directory (default: fuzz/corpus)")
    args = parser.parse_args()
    write(os.path.join(args.out, "fuzz_probe"), probe_corpus())
    write(os.path.join(args.out, "fuzz_load"), load_corpus())
    write(os.path.join(args.out, "fuzz_save"), save_corpus())


if __name__ == "__main__":
    main()
