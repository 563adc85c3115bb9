"""What sctool's command-line tests share: running sctool, reading the images it writes,
and the SCT files they check against, through scripts/sctbytes.py of the source tree."""

import importlib
import os
import shutil
import struct
import subprocess
import sys
import zlib

# The profile CMYK previews go through by default, and what info says of it when it is missing.
DEFAULT_CMYK_PROFILE = "/usr/share/color/icc/ghostscript/default_cmyk.icc"
PREVIEW_PROFILE = DEFAULT_CMYK_PROFILE if os.path.exists(DEFAULT_CMYK_PROFILE) else "none"

SAMPLES = ["grey.sct", "rgb.sct", "cmyk.sct", "rgb-odd-padded.sct", "cmyk-odd-padded.sct"]


class _SctBytes:
    """scripts/sctbytes.py, once the source tree is known."""
    module = None

    def __getattr__(self, name):
        return getattr(_SctBytes.module, name)


sct = _SctBytes()


def load_sctbytes(source):
    sys.path.insert(0, os.path.join(source, "scripts"))
    _SctBytes.module = importlib.import_module("sctbytes")


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


# --- SCT files, read independently of the codec ---------------------------------------------

def info_line(path, data):
    """What info --json reports of an SCT file, computed from its bytes."""
    h = sct.parse_header(data)
    per_inch = 25.4 if h["units"] == 0 else 1.0
    x = int(h["width"] / (h["width_size"] / per_inch))
    y = int(h["height"] / (h["height_size"] / per_inch))
    bpp = 8 if h["separations"] == 1 else 24
    data_bytes = max(len(data) - 2048, 0)
    line = h["separations"] * (h["width"] + h["pad"])
    present = min(h["height"], (data_bytes + h["pad"]) // line) if line else h["height"]
    unpadded = h["height"] * h["width"] * h["separations"]
    padded = h["height"] * (h["width"] + 1) * h["separations"]
    if len(data) < 2048 or data_bytes < unpadded:
        layout = "short"
    elif data_bytes == unpadded:
        layout = "unpadded"
    elif data_bytes in (padded, padded - 1):
        layout = "padded"
    else:
        layout = "ambiguous"
    # The resolution the size texts state, to 3 decimals.
    x_dpi = round(h["width"] / (h["width_size"] / per_inch), 3)
    y_dpi = round(h["height"] / (h["height_size"] / per_inch), 3)
    extra = {}
    if h["separations"] == 4:
        extra.update(inkPolarity="inverted", cmykProfile=PREVIEW_PROFILE)
    if len(data) < 2048:
        extra["message"] = "the header is cut short: %d of 2048 bytes" % len(data)
    return dict(file=path, status=1, statusName="RESULT_OK", width=h["width"],
                height=h["height"], bitsPerPixel=bpp, xResolution=x, yResolution=y, format=250,
                separations=h["separations"],
                colorModel={1: "grey", 3: "rgb", 4: "cmyk"}[h["separations"]],
                title=data[:80].split(b"\0")[0].decode("utf-8", "surrogateescape"),
                units="mm" if h["units"] == 0 else "inch", physicalWidth=h["width_size"],
                physicalHeight=h["height_size"], padBytes=h["pad"] == 1, dataBytes=data_bytes,
                complete=present == h["height"], linesPresent=present, layout=layout,
                strayBytes=data_bytes - unpadded if layout == "ambiguous" else 0, xDpi=x_dpi,
                yDpi=y_dpi, **extra)


def info_text(path, data):
    """The line info prints for an SCT file whose title is printable ASCII."""
    i = info_line(path, data)
    model = {1: "grey, 8 bits per pixel", 3: "RGB, 24 bits per pixel",
             4: "CMYK, converted to 24-bit colour"}[i["separations"]]
    text = "%s: %s x %s, %s, %s x %s dpi, %.8g x %.8g %s, title \"%s\"" % (
        path, i["width"], i["height"], model, dpi_text(i["xDpi"]), dpi_text(i["yDpi"]),
        i["physicalWidth"], i["physicalHeight"], i["units"], i["title"])
    if i["separations"] == 4:
        text += ", inks stored inverted (255 - ink), previews " + (
            "through " + PREVIEW_PROFILE if PREVIEW_PROFILE != "none" else
            "by the uncalibrated formula")
    if "message" in i:
        text += " (%s)" % i["message"]
    elif not i["complete"] and i["layout"] != "ambiguous":
        text += " (data area ends early: %d of %d lines)" % (i["linesPresent"], i["height"])
    return text


def dpi_text(value):
    """A resolution as info prints it: at most 3 decimals, no trailing zeros."""
    return ("%.3f" % value).rstrip("0").rstrip(".")


def encoded_file(name, rows):
    """The bytes encode writes for rows of (r, g, b) or of grey levels saved under a file name,
    from a source with neither a title nor a resolution: the saver's file, or for grey one
    separation with the saver's title and fixed sizes."""
    if not isinstance(rows[0][0], int):
        return sct.saved_file(name, rows)
    height, width = len(rows), len(rows[0])
    return bytes(sct.header(1, height, width, title=sct.saver_title(name), units=0, mask=1,
                            height_size=sct.SAVER_HEIGHT_SIZE, width_size=sct.SAVER_WIDTH_SIZE) +
                 sct.data_area(1, height, width, lambda x, y: (rows[y][x],)))


# --- Interchange images -----------------------------------------------------------------------

def read_pnm(data):
    """(kind, width, height, channels, flat samples) of an 8-bit P5, P6 or P7 file."""
    kind = data[:2]
    if kind == b"P7":
        header, raster = data.split(b"ENDHDR\n", 1)
        fields = dict(line.split(b" ", 1) for line in header.split(b"\n")[1:] if line)
        width, height = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])
        channels = int(fields[b"DEPTH"])
        check(fields[b"MAXVAL"] == b"255", "PAM MAXVAL")
    else:
        tokens = data.split(maxsplit=4)
        width, height = int(tokens[1]), int(tokens[2])
        check(tokens[3] == b"255", "maximum value")
        raster = tokens[4]
        channels = 1 if kind == b"P5" else 3
    check(len(raster) == width * height * channels, "raster size")
    return kind, width, height, channels, raster


def read_png(data):
    """(width, height, channels, flat samples) of an 8-bit non-interlaced PNG."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature")
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = ihdr
    check(depth == 8 and interlace == 0, "PNG depth and interlace")
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    raw = zlib.decompress(idat)
    stride = width * channels
    out = bytearray()
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        previous = line
    return width, height, channels, bytes(out)


def tiff(width, height, samples, pixels, extra=()):
    """An uncompressed little-endian TIFF of one strip: 8-bit grey (1 sample), RGB (3) or CMYK
    inks (4), with `extra` entries of (tag, type, values) added or in place of those of their
    tag; values are bytes for ASCII (type 2, NUL added) and undefined (7), and (numerator,
    denominator) pairs for rationals (5)."""
    photometric = {1: 1, 3: 2, 4: 5}[samples]
    entries = {tag: (kind, values) for tag, kind, values in [
        (256, 4, [width]), (257, 4, [height]), (258, 3, [8] * samples), (259, 3, [1]),
        (262, 3, [photometric]), (273, 4, [0]), (277, 3, [samples]),
        (278, 4, [height]), (279, 4, [len(pixels)]), *extra]}
    entries = sorted((tag, kind, values) for tag, (kind, values) in entries.items())
    data_at = 8 + 2 + 12 * len(entries) + 4
    outside = b""
    ifd = struct.pack("<H", len(entries))
    for tag, kind, values in entries:
        if tag == 273:
            values = [0]  # filled in below
        if kind in (2, 7):
            packed = bytes(values) + (b"\0" if kind == 2 else b"")
            count = len(packed)
        elif kind == 5:
            packed = b"".join(struct.pack("<II", *v) for v in values)
            count = len(values)
        else:
            packed = b"".join(struct.pack("<H" if kind == 3 else "<I", v) for v in values)
            count = len(values)
        if len(packed) > 4:
            ifd += struct.pack("<HHII", tag, kind, count, data_at + len(outside))
            outside += packed + b"\0" * (len(packed) % 2)
        else:
            ifd += struct.pack("<HHI", tag, kind, count) + packed.ljust(4, b"\0")
    strip = data_at + len(outside)
    at = ifd.index(struct.pack("<HHI", 273, 4, 1)) + 8
    ifd = ifd[:at] + struct.pack("<I", strip) + ifd[at + 4:]
    return b"II*\0" + struct.pack("<I", 8) + ifd + b"\0\0\0\0" + outside + pixels


def flat(rows, channels):
    """Rows of grey levels or (r, g, b) as flat samples of 1 or 3 channels."""
    out = bytearray()
    for row in rows:
        for pixel in row:
            if isinstance(pixel, int):
                out += bytes([pixel] * channels)
            else:
                out += bytes(pixel)
    return bytes(out)


# --- Running sctool ---------------------------------------------------------------------------

class Context:
    def __init__(self, args):
        self.sctool = args.sctool
        self.source = args.source
        self.work = args.work
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)

    def sample(self, name):
        return os.path.join(self.source, "samples", name)

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run(self, *arguments, expect=0):
        result = subprocess.run([self.sctool, *arguments], capture_output=True,
                                env=dict(os.environ, LC_ALL="C"), timeout=60)
        check(result.returncode == expect,
              "sctool %s: exit %d, expected %d\nstdout: %s\nstderr: %s" % (
                  " ".join(arguments), result.returncode, expect,
                  result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")))
        return result.stdout.decode("utf-8", "surrogateescape"), result.stderr.decode(
            "utf-8", "surrogateescape")


def sample_bytes(ctx, name):
    with open(ctx.sample(name), "rb") as f:
        return f.read()


def broken_files(ctx):
    """Damaged copies of the RGB sample, each with the line sctool info prints for it."""
    good = sample_bytes(ctx, "rgb.sct")
    signature = bytearray(good)
    signature[81:82] = b"X"
    units = bytearray(good)
    units[1024] = 2
    mask = bytearray(good)
    mask[1026:1028] = b"\x01\x07"
    return [
        (ctx.write("signature.sct", signature),
         'not an SCT file: RESULT_BAD_FORMAT (-9): the signature at byte 80 is "CX", not "CT"'),
        (ctx.write("units.sct", units), "not an SCT file: RESULT_BAD_FORMAT (-9): the units "
                                        "byte at byte 1024 is 2, not 0 (millimetres) or 1 (inches)"),
        (ctx.write("mask.sct", mask), "not an SCT file: RESULT_BAD_FORMAT (-9): the separation "
                                      "mask at byte 1026 is 1 and 7, not 0 and then a non-zero "
                                      "byte"),
        (ctx.write("cut.sct", good[:1000]), "the SCT header is cut short: RESULT_READ_FAILED "
                                            "(-7): the file is 1000 bytes long, too short for "
                                            "the units byte at byte 1024"),
        (ctx.path("missing.sct"), "cannot open: No such file or directory"),
    ]


def rows_of(samples, width, channels):
    pixels = [samples[i:i + channels] for i in range(0, len(samples), channels)]
    rgb = [tuple(p[:3]) if channels >= 3 else (p[0],) * 3 for p in pixels]
    return [rgb[i:i + width] for i in range(0, len(rgb), width)]


def assert_only(ctx, names, what):
    check(sorted(os.listdir(ctx.work)) == sorted(names),
          "%s: files left: %s" % (what, sorted(os.listdir(ctx.work))))
