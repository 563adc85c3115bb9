"""Cases of an archive kept whole: CMYK decoded to its inks or to a colour-managed preview,
and encode keeping the kind, title and resolution of its source."""

import json
import os
import subprocess

from cli_batch import read_tiff, tiff_samples
from cli_support import *  # noqa: F401,F403

ICC_TAG = 34675


def cmyk_fixture(ctx):
    """A CMYK file of 4 pixels: no ink, full black, full cyan, a mid grey of all four; the
    stored bytes are 255 minus the ink."""
    inks = [(0, 0, 0, 0), (0, 0, 0, 255), (255, 0, 0, 0), (128, 128, 128, 128)]
    data = bytes(sct.header(4, 1, 4, title=b"inks", mask=15) +
                 sct.data_area(4, 1, 4, lambda x, y: tuple(255 - v for v in inks[x])))
    return ctx.write("inks.sct", data), inks


def decoded(ctx, *arguments):
    ctx.run("decode", *arguments)
    with open(arguments[-1], "rb") as f:
        return f.read()


def png_chunks(data):
    chunks, pos = [], 8
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        chunks.append(data[pos + 4:pos + 8])
        pos += 12 + length
    return chunks


def case_cmyk_decode_keeps_inks_or_manages_colour(ctx):
    path, inks = cmyk_fixture(ctx)
    stored = tiff_samples(open(path, "rb").read())
    check(stored == bytes(v for pixel in inks for v in pixel), "fixture")
    none = ["--tiff-compression", "none"]
    # To TIFF the inks themselves, C, M, Y, K, 0 for none; --cmyk to a PAM as TUPLTYPE CMYK.
    tags = read_tiff(decoded(ctx, *none, path, ctx.path("inks.tif")))
    check(tags[262] == [5] and tags[332] == [1] and tags["pixels"] == stored, "inks TIFF")
    check(ICC_TAG not in tags, "an ink TIFF carries no sRGB profile")
    pam = decoded(ctx, "--cmyk", path, ctx.path("inks.pam"))
    check(b"TUPLTYPE CMYK\n" in pam and read_pnm(pam)[3:] == (4, stored), "inks PAM")
    ctx.run("encode", ctx.path("inks.pam"), ctx.path("inks-again.sct"))
    again = open(ctx.path("inks-again.sct"), "rb").read()
    check(again[1025] == 4 and again[sct.HEADER_SIZE:] == open(path, "rb").read()[sct.HEADER_SIZE:],
          "a CMYK PAM encodes to its inks")

    # Previews: through the profile by default, tagged sRGB; by the formula with none.
    managed = read_tiff(decoded(ctx, *none, "--rgb", path, ctx.path("managed.tif")))
    formula = read_tiff(decoded(ctx, *none, "--rgb", "--cmyk-profile", "none", path,
                                ctx.path("formula.tif")))
    check(managed[262] == [2] and formula[262] == [2], "--rgb gives RGB")
    profile = bytes(managed[ICC_TAG])
    check(profile[16:20] == b"RGB " and profile[36:40] == b"acsp" and
          "sRGB".encode("utf-16-be") in profile,
          "the sRGB profile as the ICC tag")
    check(ICC_TAG not in formula, "the formula's output is not tagged")
    check(managed["pixels"] != formula["pixels"], "the profile is applied")
    white, black, cyan, grey = (managed["pixels"][3 * i:3 * i + 3] for i in range(4))
    check(min(white) >= 235 and max(black) <= 60 and cyan[0] < min(cyan[1:]) and
          max(grey) < min(white), "managed colours: %s" % managed["pixels"].hex())
    explicit = decoded(ctx, *none, "--rgb", "--cmyk-profile", DEFAULT_CMYK_PROFILE, path,
                       ctx.path("explicit.tif"))
    check(read_tiff(explicit)["pixels"] == managed["pixels"], "default is the Debian profile")
    for out, srgb in (("managed.png", True), ("formula.png", False)):
        profile = [] if srgb else ["--cmyk-profile", "none"]
        chunks = png_chunks(decoded(ctx, *profile, path, ctx.path(out)))
        check((b"sRGB" in chunks) == srgb, "%s: sRGB chunk: %s" % (out, chunks))
    ppm = read_pnm(decoded(ctx, path, ctx.path("managed.ppm")))
    check(ppm[4] == managed["pixels"], "a PPM preview is the TIFF's")
    # Grey and RGB files are exact whatever the profile.
    for name in ("grey.sct", "rgb.sct"):
        a = decoded(ctx, ctx.sample(name), ctx.path(name + ".png"))
        b = decoded(ctx, "--cmyk-profile", "none", ctx.sample(name), ctx.path(name + "-n.png"))
        check(a == b and b"sRGB" not in png_chunks(a), name + ": untouched by the profile")

    # Refusals, before anything is written.
    before = sorted(os.listdir(ctx.work))
    for arguments, status, message in [
            (["--cmyk", path, ctx.path("x.png")], 2, "--cmyk needs a format that keeps inks"),
            (["--rgb", "--cmyk", path, ctx.path("x.tif")], 2, "exclude each other"),
            (["--cmyk-profile", path, path, ctx.path("x.ppm")], 1,
             "%s: cannot be used as a CMYK profile" % path),
            (["--cmyk-profile", "", path, ctx.path("x.ppm")], 2, "takes FILE, default or none")]:
        _, err = ctx.run("decode", *arguments, expect=status)
        check(message in err, "%s: %s" % (arguments, err))
    assert_only(ctx, before, "refused decodes")

    # info names the polarity and the profile a decode would use.
    line = json.loads(ctx.run("info", "--json", "--cmyk-profile", "none", path)[0])
    check((line["inkPolarity"], line["cmykProfile"]) == ("inverted", "none"), str(line))
    line = json.loads(ctx.run("info", "--json", path)[0])
    check(line["cmykProfile"] == PREVIEW_PROFILE, str(line))


def written(separations, rows, title, dpi=None, stored=None):
    """The bytes the format's own writer gives rows of pixel tuples: a title NUL-padded, and
    either the physical size of a resolution in inches or the saver's fixed sizes."""
    height, width = len(rows), len(rows[0])
    sizes = dict(units=0, height_size=sct.SAVER_HEIGHT_SIZE, width_size=sct.SAVER_WIDTH_SIZE)
    if dpi is not None:
        sizes = dict(units=1, height_size=sct.size_text(height / dpi[1]),
                     width_size=sct.size_text(width / dpi[0]))
    pixel = stored or (lambda x, y: rows[y][x])
    return bytes(sct.header(separations, height, width, title=title,
                            mask=(1 << separations) - 1, **sizes) +
                 sct.data_area(separations, height, width, pixel))


def case_encode_keeps_its_source(ctx):
    grey, rgb = [[(1,), (2,)], [(3,), (4,)]], [[(1, 2, 3), (4, 5, 6)]]
    cmyk = [[(0, 0, 0, 0), (255, 128, 64, 1)]]
    title = [(270, 2, b"Scan 7")]
    dpi = [(282, 5, [(300, 1)]), (283, 5, [(600, 1)]), (296, 3, [2])]
    profile = [(ICC_TAG, 7, bytes(132))]  # embedded, and never applied
    flat_of = lambda rows: b"".join(bytes(p) for row in rows for p in row)  # noqa: E731
    inverted = lambda x, y: tuple(255 - v for v in cmyk[y][x])  # noqa: E731
    # (source, its pixels, its tags, options, the bytes expected, given the output's name)
    cases = [
        ("grey.tif", grey, title + dpi, [], lambda o: written(1, grey, b"Scan 7", (300, 600))),
        ("grey-bare.tif", grey, [], [], lambda o: written(1, grey, o.encode())),
        ("rgb-title.tif", rgb, title, [], lambda o: written(3, rgb, b"Scan 7")),
        ("rgb-dpi.tif", rgb, dpi, [], lambda o: written(3, rgb, o.encode(), (300, 600))),
        ("rgb-bare.tif", rgb, [], [], lambda o: sct.saved_file(o, rgb)),
        ("rgb-saver.tif", rgb, title + dpi, ["--toolkit-saver"], lambda o: sct.saved_file(o, rgb)),
        ("grey-saver.tif", grey, [], ["--toolkit-saver"],
         lambda o: sct.saved_file(o, [[p * 3 for p in row] for row in grey])),
        ("rgb-given.tif", rgb, title + dpi, ["--title", "Given", "--dpi", "72.5x144"],
         lambda o: written(3, rgb, b"Given", (72.5, 144))),
        ("rgb-square.tif", rgb, [], ["--dpi", "150"], lambda o: written(3, rgb, o.encode(),
                                                                         (150, 150))),
        ("cmyk.tif", cmyk, title + dpi + profile, [],
         lambda o: written(4, cmyk, b"Scan 7", (300, 600), inverted)),
        ("long.tif", rgb, [(270, 2, b"a" * 79 + "\u00e9".encode())], [],
         lambda o: written(3, rgb, b"a" * 79)),
    ]
    for name, rows, tags, options, expected in cases:
        channels = len(rows[0][0])
        source = ctx.write(name, tiff(len(rows[0]), len(rows), channels, flat_of(rows), tags))
        out = name[:-4] + ".sct"
        result = subprocess.run([ctx.sctool, "encode", *options, source, out], cwd=ctx.work,
                                capture_output=True, timeout=60)
        err = result.stderr.decode()
        check(result.returncode == 0, "%s: %s" % (name, err))
        with open(ctx.path(out), "rb") as f:
            got = f.read()
        want = expected(out)
        # The size texts' values, to their 8 digits; every other byte exactly.
        for field in (slice(1029, 1042), slice(1043, 1056)):
            check(abs(float(got[field]) - float(want[field])) <= 1e-7 * float(want[field]),
                  "%s: size text %s, not %s" % (name, got[field], want[field]))
            got = got[:field.start] + want[field] + got[field.stop:]
        diff = [(i, got[i:i + 1], want[i:i + 1]) for i in range(min(len(got), len(want)))
                if got[i] != want[i]][:4]
        check(got == want, "%s: bytes differ at %s (lengths %d, %d)" % (name, diff, len(got),
                                                                     len(want)))
        check(("title is longer than the 80 bytes" in err) == (name == "long.tif"), name + err)
        check(("keeps neither the title nor the resolution" in err) == (name == "rgb-saver.tif"),
              name + ": " + err)

    # A PNG's tEXt Title and pHYs, which hold the resolution to a pixel per metre.
    for name in ("grey.sct", "rgb.sct"):
        data = sample_bytes(ctx, name)
        png, back = ctx.path(name + ".png"), ctx.path(name + "-png.sct")
        ctx.run("decode", ctx.sample(name), png)
        ctx.run("encode", png, back)
        again = open(back, "rb").read()
        want, got = info_line(name, data), info_line(name, again)
        check(again[sct.HEADER_SIZE:] == data[sct.HEADER_SIZE:] and again[1025] == data[1025],
              name + " through PNG: separations and samples")
        check(got["title"] == want["title"], name + " through PNG: title")
        for key in ("xDpi", "yDpi"):
            check(abs(got[key] - want[key]) <= 0.0127 * 1.001, "%s through PNG: %s" % (name, key))

    # info on the inputs says what an encode keeps, and that the profile is not applied.
    line = json.loads(ctx.run("info", "--json", ctx.path("cmyk.tif"))[0])
    check((line["imageFormat"], line["colorModel"], line["separations"], line["title"],
           line["xDpi"], line["yDpi"], line["iccProfile"]) ==
          ("TIFF", "cmyk", 4, "Scan 7", 300, 600, True), str(line))
    text = ctx.run("info", ctx.path("grey-bare.tif"))[0]
    check("grey; an encode keeps 1 separation, the output's name as the title, no resolution"
          in text, text)

    # Refusals leave nothing behind.
    before = sorted(os.listdir(ctx.work))
    for options, status, message in [
            (["--title", "t" * 81], 2, "--title takes at most 80 bytes"),
            (["--dpi", "0"], 2, "--dpi takes N or NxM"),
            (["--dpi", "300x"], 2, "--dpi takes N or NxM"),
            (["--dpi", "x300"], 2, "--dpi takes N or NxM"),
            (["--toolkit-saver", "--dpi", "300"], 2, "keeps no --title or --dpi"),
            (["--dpi", "1e-100"], 1, "a physical size the header cannot state"),
            (["--toolkit-saver", ctx.path("cmyk.tif")], 1, "cannot go through the toolkit's saver"),
    ]:
        source = [] if options[-1].endswith(".tif") else [ctx.path("rgb-bare.tif")]
        _, err = ctx.run("encode", *options, *source, ctx.path("refused.sct"), expect=status)
        check(message in err, "%s: %s" % (options, err))
    assert_only(ctx, before, "refused encodes")
    # A source that fails mid-way through the format's own writer leaves no output either.
    cut = tiff(2, 2, 1, b"\x01\x02\x03\x04", title + dpi)[:-2]
    _, err = ctx.run("encode", ctx.write("cut.tif", cut), ctx.path("cut.sct"), expect=1)
    check(err.startswith("sctool: %s: " % ctx.path("cut.tif")), err)
    assert_only(ctx, before + ["cut.tif"], "a source cut short")
