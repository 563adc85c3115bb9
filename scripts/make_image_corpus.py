#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_image into fuzz/corpus/fuzz_image/: small PNG, PBM, PGM, PPM
and PAM files of every layout the readers take, CMYK TIFFs with the tags the reader takes
metadata from, and broken ones (cut short, bad checksums, sizes that ask for too much, samples
above the maximum). Standard library only."""

import argparse
import os
import struct
import sys
import zlib

sys.dont_write_bytecode = True  # no compiled module left in the source tree
from make_corpus import write  # noqa: E402

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data, crc=None):
    if crc is None:
        crc = zlib.crc32(kind + data)
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc & 0xFFFFFFFF)


def ihdr(width, height, depth, colour, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace))


def png(width, height, depth, colour, rows, interlace=0, extra=b"", filters=None, split=1):
    """`rows` are the packed scanlines (for interlaced images, those of every pass in order);
    each gets the filter byte from `filters` (default 0) unfiltered, since any byte is a valid
    residual."""
    raw = b"".join(bytes([filters[i % len(filters)] if filters else 0]) + r
                   for i, r in enumerate(rows))
    data = zlib.compress(raw, 9)
    step = max(1, -(-len(data) // split))
    idat = b"".join(chunk(b"IDAT", data[i:i + step]) for i in range(0, len(data), step))
    return SIGNATURE + ihdr(width, height, depth, colour, interlace) + extra + idat + \
        chunk(b"IEND", b"")


def ramp(count, start=0, step=37):
    return bytes((start + i * step) & 0xFF for i in range(count))


def rows_of(width_bytes, height):
    return [ramp(width_bytes, start=y * 11) for y in range(height)]


def adam7_rows(width, height, bytes_per_pixel):
    """Scanlines of the seven passes of an interlaced image, pixel bytes as a ramp."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
              (1, 0, 2, 2), (0, 1, 1, 2)]
    out = []
    for x0, y0, dx, dy in passes:
        columns = len(range(x0, width, dx))
        if columns == 0:
            continue
        for y in range(y0, height, dy):
            out.append(ramp(columns * bytes_per_pixel, start=y * 5 + x0))
    return out


def icc_profile(description, space=b"CMYK"):
    """The least of a profile with a description tag, as version 2 writes it."""
    text = description + b"\0"
    tag = b"desc" + bytes(4) + struct.pack(">I", len(text)) + text + bytes(4 + 4 + 2 + 1 + 67)
    tag += bytes(-len(tag) % 4)
    header = bytearray(128)
    header[8:20] = b"\x02\x10\x00\x00" + (b"prtr" if space == b"CMYK" else b"mntr") + space
    header[20:24] = b"XYZ "
    header[36:40] = b"acsp"
    header[68:80] = struct.pack(">III", 0xF6D6, 0x10000, 0xD32D)
    table = struct.pack(">I4sII", 1, b"desc", 144, len(tag))
    profile = bytes(header) + table + tag
    return struct.pack(">I", len(profile)) + profile[4:]


def tiff(entries, data):
    """A little-endian TIFF of one directory: `entries` are (tag, type, count, value bytes),
    values too long for their entry placed behind it; StripOffsets (273) is given as None and
    points at `data`, which follows them."""
    entries = sorted(entries)
    ifd_end = 8 + 2 + 12 * len(entries) + 4
    extra = b""
    out_of_line = {}
    for tag, kind, count, value in entries:
        if value is not None and len(value) > 4:
            out_of_line[tag] = ifd_end + len(extra)
            extra += value + bytes(len(value) % 2)
    data_at = ifd_end + len(extra)
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if value is None:
            value = struct.pack("<I", data_at)
        field = struct.pack("<I", out_of_line[tag]) if tag in out_of_line else \
            value + bytes(4 - len(value))
        ifd += struct.pack("<HHI", tag, kind, count) + field
    return b"II*\0" + struct.pack("<I", 8) + ifd + bytes(4) + extra + data


def png_corpus():
    plte = chunk(b"PLTE", bytes(range(0, 12)))
    grey = png(3, 2, 8, 0, rows_of(3, 2))
    rgb = png(3, 2, 8, 2, rows_of(9, 2))
    return {
        "grey-3x2.png": grey,
        "grey-alpha-2x2.png": png(2, 2, 8, 4, rows_of(4, 2)),
        "rgb-3x2.png": rgb,
        "rgba-2x2.png": png(2, 2, 8, 6, rows_of(8, 2)),
        "rgb16-2x2.png": png(2, 2, 16, 2, rows_of(12, 2)),
        "grey16-alpha-1x3.png": png(1, 3, 16, 4, rows_of(4, 3)),
        "grey1-5x2.png": png(5, 2, 1, 0, rows_of(1, 2)),
        "grey2-3x2.png": png(3, 2, 2, 0, rows_of(1, 2)),
        "grey4-3x2.png": png(3, 2, 4, 0, rows_of(2, 2)),
        "palette2-4x2.png": png(4, 2, 2, 3, [b"\x1b", b"\xe4"], extra=plte),
        "palette8-trns-2x1.png": png(2, 1, 8, 3, [b"\x00\x03"],
                                     extra=plte + chunk(b"tRNS", b"\x00\x80")),
        "grey-trns-2x1.png": png(2, 1, 8, 0, [b"\x00\xc8"], extra=chunk(b"tRNS", b"\x00\xc8")),
        "rgb-filters-4x5.png": png(4, 5, 8, 2, rows_of(12, 5), filters=[0, 1, 2, 3, 4]),
        "rgb-split-idat-8x8.png": png(8, 8, 8, 2, rows_of(24, 8), split=5),
        "rgb-interlaced-9x9.png": png(9, 9, 8, 2, adam7_rows(9, 9, 3), interlace=1),
        "grey-alpha16-interlaced-3x3.png": png(3, 3, 16, 4, adam7_rows(3, 3, 4), interlace=1),
        "with-text-and-phys.png": png(1, 1, 8, 0, [b"\x80"],
                                      extra=chunk(b"tEXt", b"Title\x00scan") +
                                      chunk(b"pHYs", struct.pack(">IIB", 11811, 11811, 1))),
        "with-compressed-texts.png": png(1, 1, 8, 0, [b"\x80"],
                                         extra=chunk(b"zTXt", b"Title\0\0" +
                                                     zlib.compress(b"plate")) +
                                         chunk(b"iTXt", b"Title\0\1\0en\0\0" +
                                               zlib.compress(b"Gl\xc3\xa4nzend"))),
        "with-profile.png": png(1, 1, 8, 0, [b"\x80"],
                                extra=chunk(b"iCCP", b"press\0\0" +
                                            zlib.compress(icc_profile(b"corpus grey", b"GRAY")))),
        # Broken.
        "cut-in-idat.png": rgb[:len(rgb) - 20],
        "cut-in-ihdr.png": grey[:20],
        "bad-ihdr-crc.png": SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 0, 0, 0, 0),
                                              crc=1) + grey[33:],
        "no-iend.png": grey[:-12],
        "zero-width.png": png(0, 2, 8, 0, [b"", b""]),
        "bad-depth.png": png(2, 1, 3, 0, [b"\x00"]),
        "bad-filter-byte.png": png(3, 2, 8, 0, rows_of(3, 2), filters=[5]),
        "short-rows.png": png(3, 4, 8, 0, rows_of(3, 2)),
        "long-rows.png": png(3, 1, 8, 0, rows_of(3, 4)),
        "idat-not-zlib.png": SIGNATURE + ihdr(3, 2, 8, 0) + chunk(b"IDAT", b"not zlib at all") +
        chunk(b"IEND", b""),
        "palette-without-plte.png": png(2, 1, 8, 3, [b"\x00\x01"]),
        "palette-index-too-high.png": png(2, 1, 8, 3, [b"\x00\x09"], extra=plte),
        # Sizes the limits refuse: libpng's million pixels a side, and an interlaced image
        # over the harness's memory limit.
        "claims-huge.png": png(1000000, 1000000, 8, 2, rows_of(9, 1)),
        "claims-huge-interlaced.png": png(20000, 20000, 8, 2, rows_of(9, 1), interlace=1),
    }


def pam(width, height, depth, maxval, tupltype, raster):
    header = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\n" % (width, height, depth, maxval)
    if tupltype:
        header += "TUPLTYPE %s\n" % tupltype
    return header.encode() + b"ENDHDR\n" + raster


def pnm_corpus():
    return {
        "grey-3x2.pgm": b"P5\n3 2\n255\n" + ramp(6),
        "grey-max1000-2x1.pgm": b"P5\n2 1\n1000\n" + b"\x00\x00\x03\xe8",
        "grey-max15-comments.pgm": b"P5 # size\n3\t1 #\n# max\n15\n" + b"\x00\x07\x0f",
        "rgb-2x2.ppm": b"P6\n2 2\n255\n" + ramp(12),
        "rgb16-1x2.ppm": b"P6\n1 2\n65535\n" + ramp(12),
        "grey.pam": pam(2, 2, 1, 255, "GRAYSCALE", ramp(4)),
        "grey-alpha16.pam": pam(1, 2, 2, 65535, "GRAYSCALE_ALPHA", ramp(8)),
        "rgb.pam": pam(2, 1, 3, 255, "RGB", ramp(6)),
        "rgba.pam": pam(1, 1, 4, 255, "RGB_ALPHA", ramp(4)),
        "depth-only.pam": pam(1, 1, 3, 255, None, ramp(3)),
        "black-and-white.pam": pam(3, 1, 1, 1, "BLACKANDWHITE", b"\x00\x01\x00"),
        "bits-10x2.pbm": b"P4\n# c\n10 2\n" + ramp(4),
        # Broken.
        "cut-raster.pbm": b"P4\n9 2\n" + ramp(3),
        "cut-raster.ppm": b"P6\n2 2\n255\n" + ramp(7),
        "sample-above-max.pgm": b"P5\n2 1\n100\n" + b"\x32\xc8",
        "no-space-behind-max.pgm": b"P5\n1 1\n255",
        "zero-size.ppm": b"P6\n0 0\n255\n",
        "max-too-large.pgm": b"P5\n1 1\n65536\n\x00\x00",
        "claims-huge.pgm": b"P5\n2147483647 2147483647\n255\n" + ramp(16),
        "claims-huge.pam": pam(2147483647, 2147483647, 4, 65535, "RGB_ALPHA", ramp(16)),
        "no-endhdr.pam": b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n",
        "wrong-depth.pam": pam(1, 1, 3, 255, "RGB_ALPHA", ramp(3)),
        "unknown-type.pam": pam(1, 1, 5, 255, "CMYK_ALPHA", ramp(5)),
        "cmyk.pam": pam(2, 1, 4, 255, "CMYK", ramp(8)),
        "cmyk-three-samples.pam": pam(1, 1, 3, 255, "CMYK", ramp(3)),
        "width-twice.pam": b"P7\nWIDTH 1\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n" +
        ramp(2),
        "plain.pgm": b"P2\n1 1\n255\n0\n",
        "magic-only": b"P",
    }


def short(*values):
    return struct.pack("<%dH" % len(values), *values)


def cmyk_tiff(bits=8, ink_set=1, samples=4, unit=2, extra=()):
    width, height = 3, 2
    raster = ramp(width * height * samples * bits // 8)
    description = b"corpus plate\0"
    profile = icc_profile(b"corpus press")
    entries = [
        (256, 3, 1, short(width)), (257, 3, 1, short(height)),
        (258, 3, samples, short(*[bits] * samples)), (259, 3, 1, short(1)),
        (262, 3, 1, short(5)), (270, 2, len(description), description),
        (273, 4, 1, None), (277, 3, 1, short(samples)), (278, 3, 1, short(height)),
        (279, 4, 1, struct.pack("<I", len(raster))),
        (282, 5, 1, struct.pack("<II", 300, 1)), (283, 5, 1, struct.pack("<II", 1200, 4)),
        (296, 3, 1, short(unit)), (332, 3, 1, short(ink_set)),
        (34675, 7, len(profile), profile),
    ]
    return tiff(entries + list(extra), raster)


def tiff_corpus():
    return {
        "cmyk-tagged.tif": cmyk_tiff(),
        "cmyk16-centimetres.tif": cmyk_tiff(bits=16, unit=3),
        "cmyk-multi-ink.tif": cmyk_tiff(ink_set=2),
        "cmyk-alpha.tif": cmyk_tiff(samples=5, extra=[(338, 3, 1, short(2))]),
    }


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(root, "fuzz", "corpus", "fuzz_image"),
                        help="corpus directory (default: fuzz/corpus/fuzz_image)")
    args = parser.parse_args()
    # The TIFF seeds beside these were made with libtiff and are kept.
    write(args.out, {**png_corpus(), **pnm_corpus(), **tiff_corpus()}, clear=False)


if __name__ == "__main__":
    main()
