#!/usr/bin/env python3
"""Command-line tests of sctool. Each case runs sctool on the samples or on small files it
makes, and checks output files against pixels it computes itself from the SCT layout."""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import zlib

SAMPLES = ["grey.sct", "rgb.sct", "cmyk.sct", "rgb-odd-padded.sct", "cmyk-odd-padded.sct"]


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


# --- SCT files, read independently of the codec ---------------------------------------------

def parse_sct(data):
    """(width, height, separations, units, height size, width size, pad) from the header."""
    separations = data[1025]
    height = int(data[1057:1068])
    width = int(data[1069:1080])
    plain = width * height * separations
    pad = 0 if len(data) - 2048 == plain else 1
    return dict(width=width, height=height, separations=separations, units=data[1024],
                height_size=float(data[1029:1042]), width_size=float(data[1043:1056]), pad=pad)


def sct_rgb(data):
    """The image as rows of (r, g, b), or of grey levels for one separation."""
    h = parse_sct(data)
    w, s, pad = h["width"], h["separations"], h["pad"]
    run = w + pad
    rows = []
    for y in range(h["height"]):
        line = data[2048 + y * s * run:2048 + (y + 1) * s * run]
        seps = [line[k * run:k * run + w] for k in range(s)]
        if s == 1:
            rows.append(list(seps[0]))
        elif s == 3:
            # The first separation is red.
            rows.append([(seps[0][x], seps[1][x], seps[2][x]) for x in range(w)])
        else:
            # Each colour is the product of its separation and the fourth, rounded.
            k = seps[3]
            rows.append([tuple((seps[c][x] * k[x] + 127) // 255 for c in range(3))
                         for x in range(w)])
    return rows


def info_line(path, data):
    h = parse_sct(data)
    per_inch = 25.4 if h["units"] == 0 else 1.0
    x = int(h["width"] / (h["width_size"] / per_inch))
    y = int(h["height"] / (h["height_size"] / per_inch))
    bpp = 8 if h["separations"] == 1 else 24
    return dict(file=path, status=1, statusName="RESULT_OK", width=h["width"],
                height=h["height"], bitsPerPixel=bpp, xResolution=x, yResolution=y, format=250)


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
         'not an SCT file: RESULT_BAD_FORMAT (-9): the signature at byte 80 is not "CT"'),
        (ctx.write("units.sct", units), "not an SCT file: RESULT_BAD_FORMAT (-9): the units "
                                        "byte at byte 1024 is 2, not 0 (millimetres) or 1 (inches)"),
        (ctx.write("mask.sct", mask), "not an SCT file: RESULT_BAD_FORMAT (-9): the separation "
                                      "mask at byte 1026 is 1, 7: the first byte must be 0 and "
                                      "the second not"),
        (ctx.write("cut.sct", good[:1000]), "the SCT header is cut short: RESULT_READ_FAILED "
                                            "(-7): the file is 1000 bytes long, too short for "
                                            "the units byte at byte 1024"),
        (ctx.path("missing.sct"), "cannot open: No such file or directory"),
    ]


# --- Cases ------------------------------------------------------------------------------------

def case_info_text(ctx):
    paths = [ctx.sample(n) for n in SAMPLES]
    out, _ = ctx.run("info", *paths)
    expected = ""
    for path in paths:
        i = info_line(path, sample_bytes(ctx, os.path.basename(path)))
        expected += "%s: %d x %d, %d bits per pixel, %d x %d dpi, format 250\n" % (
            path, i["width"], i["height"], i["bitsPerPixel"], i["xResolution"], i["yResolution"])
    check(out == expected, "info text:\n%s\nexpected:\n%s" % (out, expected))

    broken = broken_files(ctx)
    out, _ = ctx.run("info", paths[0], *[p for p, _ in broken], expect=1)
    expected = expected.splitlines()[0] + "\n" + "".join("%s: %s\n" % b for b in broken)
    check(out == expected, "info of broken files:\n%s\nexpected:\n%s" % (out, expected))


def case_info_json(ctx):
    # A name with a quote, a backslash, a control character and a non-ASCII letter.
    odd = ctx.path('odd "name\\\x01\u00e9.sct')
    shutil.copyfile(ctx.sample("grey.sct"), odd)
    paths = [ctx.sample(n) for n in SAMPLES] + [odd]
    broken = broken_files(ctx)
    # A byte that is not UTF-8 prints as U+FFFD; the name reaches the host as UTF-16 with
    # that byte escaped, so the file opens as itself.
    not_utf8 = os.path.join(ctx.work.encode(), b"bad\xff.sct")
    shutil.copyfile(ctx.sample("grey.sct"), not_utf8)
    out, _ = ctx.run("info", "--json", *paths, *[p for p, _ in broken],
                     not_utf8.decode("utf-8", "surrogateescape"), expect=1)
    lines = out.splitlines()
    check(len(lines) == len(paths) + len(broken) + 1, "one line per file")
    for path, line in zip(paths, lines):
        source = ctx.sample("grey.sct") if path == odd else path
        with open(source, "rb") as f:
            expected = info_line(path, f.read())
        check(json.loads(line) == expected, "json %s:\n%s\nexpected %s" % (path, line, expected))
    statuses = [(-9, "RESULT_BAD_FORMAT")] * 3 + [(-7, "RESULT_READ_FAILED")] + [
        (-10, "RESULT_OPEN_FAILED")]
    for (path, _), (status, name), line in zip(broken, statuses, lines[len(paths):]):
        expected = dict(file=path, status=status, statusName=name)
        check(json.loads(line) == expected, "json %s:\n%s\nexpected %s" % (path, line, expected))
    with open(ctx.sample("grey.sct"), "rb") as f:
        expected = info_line(not_utf8.decode("utf-8", "replace"), f.read())
    check(json.loads(lines[-1]) == expected, "json of a name that is not UTF-8:\n%s\nexpected %s"
          % (lines[-1], expected))


def case_decode_samples(ctx):
    for name in SAMPLES:
        rows = sct_rgb(sample_bytes(ctx, name))
        grey = isinstance(rows[0][0], int)
        stem = name[:-4]
        outputs = [stem + ".ppm", stem + ".pam", stem + ".png"] + ([stem + ".PGM"] if grey else [])
        for out in outputs:
            ctx.run("decode", ctx.sample(name), ctx.path(out))
            with open(ctx.path(out), "rb") as f:
                data = f.read()
            channels = 1 if grey and not out.endswith(".ppm") else 3
            if out.endswith(".png"):
                width, height, got_channels, samples = read_png(data)
            else:
                kind, width, height, got_channels, samples = read_pnm(data)
            check((width, height) == (len(rows[0]), len(rows)), out + ": size")
            check(got_channels == channels, out + ": channels")
            check(samples == flat(rows, channels), out + ": pixels differ")
    check(sorted(os.listdir(ctx.work)) == sorted(
        [n[:-4] + e for n in SAMPLES for e in [".ppm", ".pam", ".png"]] + ["grey.PGM"]),
        "stray files: %s" % os.listdir(ctx.work))


def expected_sct(title, rgb_rows):
    """The bytes the saver writes for rows of (r, g, b)."""
    height, width = len(rgb_rows), len(rgb_rows[0])
    header = bytearray(2048)
    name = title.encode()
    if len(name) < 80:
        header[0:len(name)] = name
    else:
        header[0:80] = b" " * 80
    header[80:82] = b"CT"
    header[1025], header[1027] = 3, 7
    header[1028:1056] = b"+.26666666E+01+.34133333E+01"
    header[1056:1068] = b"+%011d" % height
    header[1068:1080] = b"+%011d" % width
    data = bytearray(header)
    for row in rgb_rows:
        for c in range(3):
            data += bytes(p[c] for p in row)
    return bytes(data)


def rows_of(samples, width, channels):
    pixels = [samples[i:i + channels] for i in range(0, len(samples), channels)]
    rgb = [tuple(p[:3]) if channels >= 3 else (p[0],) * 3 for p in pixels]
    return [rgb[i:i + width] for i in range(0, len(rgb), width)]


def case_encode_png(ctx):
    with open(ctx.sample("sample.png"), "rb") as f:
        width, _, channels, samples = read_png(f.read())
    rows = rows_of(samples, width, channels)
    # Relative, so the title is exactly the name given.
    out = "encoded.sct"
    result = subprocess.run([ctx.sctool, "encode", ctx.sample("sample.png"), out],
                            cwd=ctx.work, capture_output=True, timeout=60)
    check(result.returncode == 0, "encode: %s" % result.stderr)
    with open(ctx.path(out), "rb") as f:
        check(f.read() == expected_sct(out, rows), "encoded bytes differ")
    ctx.run("info", ctx.path(out))
    ctx.run("decode", ctx.path(out), ctx.path("decoded.ppm"))
    with open(ctx.path("decoded.ppm"), "rb") as f:
        check(read_pnm(f.read())[4] == flat(rows, 3), "round trip differs")


def case_encode_inputs(ctx):
    # Inputs of each kind with the 8-bit RGB pixels they must become.
    cases = [
        ("grey16.pgm", b"P5\n2 1\n65535\n\x00\x00\x80\x00", [[(0,) * 3, (128,) * 3]], False),
        ("max1000.ppm", b"P6\n1 1\n1000\n\x03\xe8\x01\xf4\x00\x02", [[(255, 128, 1)]], False),
        ("rgba.pam", b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                     b"\x01\x02\x03\x00\x04\x05\x06\xff", [[(1, 2, 3), (4, 5, 6)]], True),
        ("greya.pam", b"P7\nWIDTH 1\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"
                      b"ENDHDR\n\x09\x00\x0a\x00", [[(9,) * 3], [(10,) * 3]], True),
    ]
    for name, data, rows, alpha in cases:
        out = ctx.path(name + ".sct")
        _, err = ctx.run("encode", ctx.write(name, data), out)
        check(("alpha channel is dropped" in err) == alpha, name + ": alpha note: " + err)
        with open(out, "rb") as f:
            check(f.read() == expected_sct(out, rows), name + ": encoded bytes differ")


def assert_only(ctx, names, what):
    check(sorted(os.listdir(ctx.work)) == sorted(names),
          "%s: files left: %s" % (what, sorted(os.listdir(ctx.work))))


def case_decode_failure_keeps_output(ctx):
    bad = [p for p, _ in broken_files(ctx)]
    good = sample_bytes(ctx, "rgb.sct")
    bad.append(ctx.write("short-data.sct", good[:5000]))
    # A 2 KB file that claims a million by a million pixels fails before writing anything.
    huge = bytearray(good[:2048])
    huge[1057:1068] = b"%011d" % 1000000
    huge[1069:1080] = b"%011d" % 1000000
    bad.append(ctx.write("huge.sct", huge))
    # A wider bitmap than the host allows, with all its data (sparse): T_InitBitmap refuses.
    wide = bytearray(good[:2048])
    wide[1057:1068] = b"%011d" % 1
    wide[1069:1080] = b"%011d" % 1000001
    with open(ctx.path("wide.sct"), "wb") as f:
        f.write(wide)
        f.truncate(2048 + 3 * 1000001)
    bad.append(ctx.path("wide.sct"))
    present = sorted(os.listdir(ctx.work))
    for extension in [".png", ".ppm"]:
        existing = ctx.write("existing" + extension, b"keep me")
        for path in bad:
            _, err = ctx.run("decode", path, existing, expect=1)
            check(err.startswith("sctool: %s: " % path) and err.count("\n") == 1,
                  "message: " + err)
            with open(existing, "rb") as f:
                check(f.read() == b"keep me", "existing output changed")
            ctx.run("decode", path, ctx.path("new" + extension), expect=1)
        assert_only(ctx, present + ["existing" + extension], "decode failures")
        os.remove(existing)
    _, err = ctx.run("decode", ctx.path("huge.sct"), ctx.path("x.png"), expect=1)
    check("data area ends early" in err, err)
    _, err = ctx.run("decode", ctx.path("wide.sct"), ctx.path("x.png"), expect=1)
    check("refused a bitmap" in err and "RESULT_NO_MEMORY (-1)" in err, err)
    _, err = ctx.run("decode", ctx.sample("rgb.sct"), ctx.path("colour.pgm"), expect=1)
    check("cannot be written as PGM" in err, err)
    assert_only(ctx, present, "decode to PGM")


def case_encode_failure_keeps_output(ctx):
    inputs = [
        ctx.write("truncated.ppm", b"P6\n4 4\n255\n" + bytes(20)),
        ctx.write("truncated.png", sample_bytes(ctx, "sample.png")[:1000]),
        ctx.write("above-max.pgm", b"P5\n2 1\n100\n\x10\xff"),
        ctx.write("text.txt", b"hello\n"),
        ctx.path("missing.png"),
    ]
    existing = ctx.write("existing.sct", b"keep me")
    present = sorted(os.listdir(ctx.work))
    for path in inputs:
        _, err = ctx.run("encode", path, existing, expect=1)
        check(err.startswith("sctool: %s: " % path), "message: " + err)
        with open(existing, "rb") as f:
            check(f.read() == b"keep me", "existing output changed")
        ctx.run("encode", path, ctx.path("new.sct"), expect=1)
    _, err = ctx.run("encode", ctx.sample("sample.png"), ctx.path("no/such/dir.sct"), expect=1)
    check("RESULT_CREATE_FAILED (-14)" in err, err)
    assert_only(ctx, present, "encode failures")


def case_usage(ctx):
    out, _ = ctx.run("--help")
    check(out.startswith("Usage: sctool"), "help")
    out, _ = ctx.run("--version")
    check(out.startswith("sctool ") and out.strip() != "sctool", "version")
    for arguments in [[], ["frobnicate"], ["--bogus"], ["info"], ["info", "--bogus", "x.sct"],
                      ["decode", ctx.sample("rgb.sct")],
                      ["decode", ctx.sample("rgb.sct"), ctx.path("out.bmp")],
                      ["decode", ctx.sample("rgb.sct"), ctx.path("out")],
                      ["encode", ctx.sample("sample.png")],
                      ["encode", "a", "b", "c"]]:
        ctx.run(*arguments, expect=2)
    assert_only(ctx, [], "usage errors")


def case_samples_up_to_date(ctx):
    script = os.path.join(ctx.source, "scripts", "make_samples.py")
    subprocess.run([sys.executable, script, "--out", ctx.work], check=True,
                   capture_output=True, timeout=60)
    for name in sorted(os.listdir(ctx.work)):
        with open(ctx.path(name), "rb") as f:
            check(f.read() == sample_bytes(ctx, name), name + " differs from its script")
    check(sorted(os.listdir(ctx.work)) == sorted(os.listdir(os.path.join(ctx.source, "samples"))),
          "samples/ and its script list different files")


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--sctool", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    try:
        CASES[args.case](Context(args))
    except Failed as failure:
        print("FAILED:", failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
