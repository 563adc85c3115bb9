#!/usr/bin/env python3
"""Command-line tests of sctool. Each case runs sctool on the samples or on small files it
makes, and checks output files against pixels it computes itself from the SCT layout, with
scripts/sctbytes.py of the source tree. The cases are the case_ functions of this file and
of cli_files.py and cli_batch.py; --list prints their names, one a line."""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import zlib

sys.dont_write_bytecode = True  # no compiled module left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cli_batch  # noqa: E402
import cli_fidelity  # noqa: E402
import cli_files  # noqa: E402
from cli_support import *  # noqa: E402,F401,F403
import cli_support  # noqa: E402


# --- Cases ------------------------------------------------------------------------------------

def case_info_text(ctx):
    paths = [ctx.sample(n) for n in SAMPLES]
    out, err = ctx.run("info", *paths)
    expected = "".join(info_text(p, sample_bytes(ctx, os.path.basename(p))) + "\n" for p in paths)
    check(out == expected and err == "", "info text:\n%s\nexpected:\n%s" % (out, expected))

    # Failures go to stderr, so that stdout holds only results.
    broken = broken_files(ctx)
    out, err = ctx.run("info", paths[0], *[p for p, _ in broken], expect=1)
    check(out == expected.splitlines()[0] + "\n", "info of broken files, stdout:\n" + out)
    expected = "".join("sctool: %s: %s\n" % b for b in broken)
    check(err == expected, "info of broken files:\n%s\nexpected:\n%s" % (err, expected))

    # Another kind of image named on the command line is listed as an input of encode, but
    # fails an audit; a walk only notes it.
    png = ctx.sample("sample.png")
    out, _ = ctx.run("info", png)
    check(out.startswith("%s: PNG, " % png) and "; an encode keeps 3 separations, " in out, out)
    _, err = ctx.run("info", "--check", png, expect=1)
    check(err.startswith("sctool: %s: not an SCT file" % png), err)
    os.makedirs(ctx.path("walk"))
    shutil.copyfile(png, ctx.path("walk/photo.png"))
    _, err = ctx.run("info", "-r", ctx.path("walk"))
    check("note: skipped: not an SCT file" in err, err)


def case_info_json(ctx):
    # A name with a quote, a backslash, a control character and a non-ASCII letter.
    odd = ctx.path('odd "name\\\x01\u00e9.sct')
    shutil.copyfile(ctx.sample("grey.sct"), odd)
    paths = [ctx.sample(n) for n in SAMPLES] + [odd]
    broken = broken_files(ctx)
    # A byte that is not UTF-8 prints as its surrogate escape, which os.fsencode maps back;
    # the name reaches the host as UTF-16 with that byte escaped, so the file opens as itself.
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
    for (path, message), (status, name), line in zip(broken, statuses, lines[len(paths):]):
        expected = dict(file=path, status=status, statusName=name, message=message)
        check(json.loads(line) == expected, "json %s:\n%s\nexpected %s" % (path, line, expected))
    with open(ctx.sample("grey.sct"), "rb") as f:
        expected = info_line(not_utf8.decode("utf-8", "surrogateescape"), f.read())
    check(json.loads(lines[-1]) == expected, "json of a name that is not UTF-8:\n%s\nexpected %s"
          % (lines[-1], expected))
    check(os.fsencode(json.loads(lines[-1])["file"]) == not_utf8, "the name's bytes")


def case_info_resolution(ctx):
    # 2001 pixels over .66700001 inch is 299.99999 dpi: the codec's integer says 299, and stays;
    # what sctool shows and writes comes from the exact quotient.
    data = sct.header(1, 2001, 2001, title=b"res", units=1, height_size=b".66666000E+01",
                      width_size=b".66700001E+01")
    path = ctx.path("res.sct")
    with open(path, "wb") as f:
        f.write(data)
        f.truncate(len(data) + 2001 * 2001)
    out, _ = ctx.run("info", "--json", path)
    line = json.loads(out)
    check((line["xResolution"], line["yResolution"], line["xDpi"], line["yDpi"]) ==
          (299, 300, 300, 300.153), out)
    out, _ = ctx.run("info", path)
    check(", 300 x 300.153 dpi, " in out, out)
    ctx.run("decode", path, ctx.path("res.png"))
    with open(ctx.path("res.png"), "rb") as f:
        png = f.read()
    at = png.index(b"pHYs")
    check(struct.unpack(">IIB", png[at + 4:at + 13]) == (11811, 11817, 1), "pHYs")
    ctx.run("decode", "--tiff-compression", "none", path, ctx.path("res.tif"))
    with open(ctx.path("res.tif"), "rb") as f:
        tags = cli_batch.read_tiff(f.read())
    for tag, exact in ((282, 2001 / 6.6700001), (283, 2001 / 6.6666)):
        numerator, denominator = tags[tag][0]
        check(abs(numerator / denominator - exact) < 1e-4, "TIFF %d: %s" % (tag, tags[tag]))


def case_decode_samples(ctx):
    for name in SAMPLES:
        rows = sct.image_rows(sample_bytes(ctx, name))
        grey = isinstance(rows[0][0], int)
        stem = name[:-4]
        outputs = [stem + ".ppm", stem + ".pam", stem + ".png"] + ([stem + ".PGM"] if grey else [])
        # CMYK by the uncalibrated formula, which the rows compute; previews through a profile
        # are checked on their own.
        formula = ["--cmyk-profile", "none"] if name.startswith("cmyk") else []
        for out in outputs:
            ctx.run("decode", *formula, ctx.sample(name), ctx.path(out))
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
        check(f.read() == sct.saved_file(out, rows), "encoded bytes differ")
    ctx.run("info", ctx.path(out))
    ctx.run("decode", ctx.path(out), ctx.path("decoded.ppm"))
    with open(ctx.path("decoded.ppm"), "rb") as f:
        check(read_pnm(f.read())[4] == flat(rows, 3), "round trip differs")


def case_encode_inputs(ctx):
    # Inputs of each kind with the 8-bit pixels they must become: grey levels, or RGB.
    cases = [
        ("grey16.pgm", b"P5\n2 1\n65535\n\x00\x00\x80\x00", [[0, 128]], False),
        ("max1000.ppm", b"P6\n1 1\n1000\n\x03\xe8\x01\xf4\x00\x02", [[(255, 128, 1)]], False),
        ("rgba.pam", b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                     b"\x01\x02\x03\x00\x04\x05\x06\xff", [[(1, 2, 3), (4, 5, 6)]], True),
        ("greya.pam", b"P7\nWIDTH 1\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n"
                      b"ENDHDR\n\x09\x00\x0a\x00", [[9], [10]], True),
        # Wider than one pixel, so a reader that steps through grey and alpha wrongly shows.
        ("greya-wide.pam", b"P7\nWIDTH 3\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\n"
                           b"TUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
                           b"\x09\x00\x14\xff\x1f\x80\x2a\x01\x35\x02\x40\x03",
         [[9, 20, 31], [42, 53, 64]], True),
        # PBM's 1 is black.
        ("bits.pbm", b"P4\n3 1\n\xa0", [[0, 255, 0]], False),
        # Orientation 6: the stored rows are shown as columns, the first on the right.
        ("turned.tif", tiff(3, 2, 1, b"\x01\x02\x03\x04\x05\x06", [(274, 3, [6])]),
         [[4, 1], [5, 2], [6, 3]], False),
        ("tagged.tif", tiff(1, 1, 3, b"\x07\x08\x09", [(65000, 4, [1])]), [[(7, 8, 9)]], False),
    ]
    # libtiff's warnings that leave the pixels as they are: notes.
    notes = {"tagged.tif": "note: TIFF: Unknown field with tag 65000"}
    for name, data, rows, alpha in cases:
        out = ctx.path(name + ".sct")
        _, err = ctx.run("encode", ctx.write(name, data), out)
        check(("alpha channel is dropped" in err) == alpha, name + ": alpha note: " + err)
        check((notes[name] in err) if name in notes else "TIFF:" not in err, name + ": " + err)
        with open(out, "rb") as f:
            check(f.read() == encoded_file(out, rows), name + ": encoded bytes differ")
    # A walk takes each of these by its extension (and none of the outputs beside them).
    ctx.run("encode", "-r", "-o", ctx.path("walked"), ctx.work)
    walked = sorted(os.listdir(ctx.path("walked")))
    check(walked == sorted(n.rsplit(".", 1)[0] + ".sct" for n, _, _, _ in cases),
          "walked: %s" % walked)


def case_decode_failure_keeps_output(ctx):
    bad = [p for p, _ in broken_files(ctx)]
    good = sample_bytes(ctx, "rgb.sct")
    bad.append(ctx.write("short-data.sct", good[:5000]))
    # A 2 KB file that claims a million by a million pixels fails before writing anything.
    huge = bytearray(good[:sct.HEADER_SIZE])
    huge[1057:1068] = sct.count_text(1000000)
    huge[1069:1080] = sct.count_text(1000000)
    bad.append(ctx.write("huge.sct", huge))
    # A wider bitmap than the host allows, with all its data (sparse): T_InitBitmap refuses.
    wide = bytearray(good[:sct.HEADER_SIZE])
    wide[1057:1068] = sct.count_text(1)
    wide[1069:1080] = sct.count_text(1000001)
    with open(ctx.path("wide.sct"), "wb") as f:
        f.write(wide)
        f.truncate(sct.HEADER_SIZE + 3 * 1000001)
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
    # No hint of --partial that would then fail: the size is the cause.
    _, err = ctx.run("decode", ctx.path("huge.sct"), ctx.path("x.png"), expect=1)
    check("claims 1000000 x 1000000 pixels, more than the host takes" in err
          and "--partial" not in err, err)
    vast = bytearray(huge)
    vast[1057:1068] = sct.count_text(2147483647)
    vast[1069:1080] = sct.count_text(2147483646)
    _, err = ctx.run("decode", ctx.write("vast.sct", vast), ctx.path("x.png"), expect=1)
    check("claims 2147483646 x 2147483647 pixels, more than the host takes" in err, err)
    os.remove(ctx.path("vast.sct"))
    # The status stands where info puts it.
    for path, message in broken_files(ctx):
        _, err = ctx.run("decode", path, ctx.path("x.png"), expect=1)
        check(err == "sctool: %s: %s\n" % (path, message), "decode and info differ: " + err)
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
        # libtiff drops a colour map cut short, and would read the indexes as grey.
        ctx.write("cut-colour-map.tif",
                  tiff(2, 1, 1, b"\x00\x01", [(262, 3, [3]), (320, 3, [65535] * 48)])),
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
    check("cannot open its directory: No such file or directory" in err, err)
    # A TIFF from a pipe is held whole, within --max-memory.
    big = tiff(64, 64, 3, bytes(range(256)) * 48)
    result = subprocess.run([ctx.sctool, "encode", "--max-memory", "4K", "-", ctx.path("new.sct")],
                            input=big, capture_output=True, timeout=60)
    err = result.stderr.decode()
    check(result.returncode == 1 and err.startswith("sctool: -: a TIFF that is read from a stream")
          and "over the limit of 4 KiB (raise it with --max-memory)" in err, err)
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


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def case_option_values(ctx):
    # Values attached to their letters, or after "=", read as if they were separate.
    rgb, grey = ctx.sample("rgb.sct"), ctx.sample("grey.sct")
    for n, arguments in enumerate([["-fpng", "-j2", "-oout0"], ["-nj2", "-fpng", "-oout1"],
                                   ["--format=png", "--jobs=2", "--output=out2"]]):
        subprocess.run([ctx.sctool, "decode", *arguments, rgb, grey], cwd=ctx.work, check=True,
                       capture_output=True, timeout=60)
        out = sorted(os.listdir(ctx.path("out%d" % n)))
        check(out == ["grey.png", "rgb.png"], "%s: %s" % (arguments, out))

    # Sizes, shown back in the refusal of an interlaced PNG that needs about 7.3 TiB.
    header = struct.pack(">IIBBBBB", 1000000, 1000000, 16, 6, 0, 0, 1)
    huge = ctx.write("huge.png", b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
                     png_chunk(b"IDAT", zlib.compress(b"")) + png_chunk(b"IEND", b""))
    for text, shown in [("100", "100 bytes"), ("2K", "2 KiB"), ("2k", "2 KiB"), ("3KB", "3 KiB"),
                        ("3kib", "3 KiB"), ("5M", "5 MiB"), ("5MiB", "5 MiB"), ("1536K", "1.5 MiB"),
                        ("1G", "1 GiB"), ("1gb", "1 GiB"), ("2T", "2 TiB"), ("2TiB", "2 TiB"),
                        ("0x10", None)]:
        if shown is None:
            ctx.run("encode", "--max-memory", text, huge, ctx.path("x.sct"), expect=2)
            continue
        _, err = ctx.run("encode", "--max-memory=" + text, huge, ctx.path("x.sct"), expect=1)
        check("over the limit of %s " % shown in err, "%s: %s" % (text, err))

    # Trailing junk, a unit or number out of place, and sizes past 2^64 bytes: usage errors.
    sample = ctx.sample("rgb.sct")
    refused = [["encode", "--max-memory", text, huge, ctx.path("x.sct")]
               for text in ["", "K", "1.5G", "5x", "5 M", " 5M", "-1", "+5", "5KiBB", "5iB", "5B",
                            "5KK", "16777216T", "17179869184G", "18446744073709551616"]]
    refused += [["decode", *jobs, "-f", "png", "-o", ctx.path("out"), sample]
                for jobs in [["-j", "3x"], ["-j3x"], ["--jobs=3x"], ["-j", ""], ["-j", "0"],
                             ["-j", "1025"], ["-j", " 3"], ["-j"]]]
    refused += [["decode", *level, sample, ctx.path("x.png")]
                for level in [["--png-level", "5x"], ["--png-level="], ["--png-level", "5.0"],
                              ["--png-level", "+5"]]]
    for arguments in refused:
        _, err = ctx.run(*arguments, expect=2)
        check(err.startswith("sctool: ") and "Try 'sctool --help'" in err, err)
    assert_only(ctx, ["huge.png", "out0", "out1", "out2"], "refused options")


def case_samples_up_to_date(ctx):
    script = os.path.join(ctx.source, "scripts", "make_samples.py")
    subprocess.run([sys.executable, script, "--out", ctx.work], check=True,
                   capture_output=True, timeout=60)
    for name in sorted(os.listdir(ctx.work)):
        with open(ctx.path(name), "rb") as f:
            check(f.read() == sample_bytes(ctx, name), name + " differs from its script")
    check(sorted(os.listdir(ctx.work)) == sorted(os.listdir(os.path.join(ctx.source, "samples"))),
          "samples/ and its script list different files")


def case_corpus_up_to_date(ctx):
    script = os.path.join(ctx.source, "scripts", "make_corpus.py")
    subprocess.run([sys.executable, script, "--out", ctx.work], check=True,
                   capture_output=True, timeout=60)
    corpus = os.path.join(ctx.source, "fuzz", "corpus")
    # The image readers' seeds of its own script: those it makes are there as it makes them.
    images = ctx.path("images")
    subprocess.run([sys.executable, os.path.join(ctx.source, "scripts", "make_image_corpus.py"),
                    "--out", images], check=True, capture_output=True, timeout=60)
    for name in sorted(os.listdir(images)):
        with open(os.path.join(images, name), "rb") as f, \
                open(os.path.join(corpus, "fuzz_image", name), "rb") as g:
            check(f.read() == g.read(), "fuzz_image/%s differs from its script" % name)
    shutil.rmtree(images)
    # The image readers' seeds are files made by other tools, kept as they are.
    for harness in sorted(os.listdir(ctx.work)):
        made = sorted(os.listdir(ctx.path(harness)))
        check(made == sorted(os.listdir(os.path.join(corpus, harness))),
              "fuzz/corpus/%s and its script list different files" % harness)
        for name in made:
            with open(os.path.join(ctx.path(harness), name), "rb") as f, \
                    open(os.path.join(corpus, harness, name), "rb") as g:
                check(f.read() == g.read(), "%s/%s differs from its script" % (harness, name))


CASES = {name[len("case_"):]: f
         for module in (sys.modules[__name__], cli_files, cli_batch, cli_fidelity)
         for name, f in vars(module).items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    parser.add_argument("--list", action="store_true", help="print the case names and stop")
    parser.add_argument("--sctool")
    parser.add_argument("--source")
    parser.add_argument("--work")
    args = parser.parse_args()
    if args.list:
        print("\n".join(sorted(CASES)))
        return 0
    if args.case is None or not (args.sctool and args.source and args.work):
        parser.error("a case needs --sctool, --source and --work")
    cli_support.load_sctbytes(args.source)
    try:
        CASES[args.case](Context(args))
    except Failed as failure:
        print("FAILED:", failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
