"""sctool command-line cases: whole archives in one command, and TIFF."""

import json
import os
import struct
import subprocess
import zlib

from cli_support import *  # noqa: F401,F403


def read_tiff(data):
    """The tags of an uncompressed TIFF's first directory, with its strips joined as `pixels`:
    enough to check what decode writes, through nothing but the file's own layout."""
    order = {b"II": "<", b"MM": ">"}[data[:2]]
    check(struct.unpack(order + "H", data[2:4])[0] == 42, "TIFF magic")
    (offset,) = struct.unpack(order + "I", data[4:8])
    (count,) = struct.unpack(order + "H", data[offset:offset + 2])
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1}
    tags = {}
    for k in range(count):
        entry = data[offset + 2 + 12 * k:offset + 14 + 12 * k]
        tag, kind, n = struct.unpack(order + "HHI", entry[:8])
        size = sizes[kind] * n
        at = struct.unpack(order + "I", entry[8:12])[0] if size > 4 else None
        raw = data[at:at + size] if at is not None else entry[8:8 + size]
        if kind == 2:
            tags[tag] = raw.rstrip(b"\0")
        elif kind == 5:
            tags[tag] = [struct.unpack(order + "II", raw[8 * i:8 * i + 8]) for i in range(n)]
        else:
            code = {1: "B", 3: "H", 4: "I", 7: "B"}[kind]
            tags[tag] = list(struct.unpack(order + code * n, raw))
    check(tags.get(259, [1]) == [1], "not uncompressed")
    tags["pixels"] = b"".join(data[o:o + c] for o, c in zip(tags[273], tags[279]))
    return tags


def tree(ctx, files):
    """Files under the work directory, made with their bytes."""
    for name, data in files.items():
        os.makedirs(os.path.dirname(ctx.path(name)), exist_ok=True)
        ctx.write(name, data)


def report_lines(ctx, name):
    with open(ctx.path(name), "rb") as f:
        return {line["file"]: line for line in map(json.loads, f.read().splitlines())}


def listing(ctx, directory):
    found = []
    for root, _, names in os.walk(ctx.path(directory)):
        found += [os.path.relpath(os.path.join(root, n), ctx.path(directory)) for n in names]
    return sorted(found)


def case_batch_decode_tree(ctx):
    good = sample_bytes(ctx, "rgb.sct")
    bad_count = bytearray(good)
    bad_count[1057:1068] = b"abcdefghijk"  # read as 0 lines by the codec
    empty = bytearray(good[:sct.HEADER_SIZE])
    empty[1057:1068] = sct.count_text(0)
    tree(ctx, {
        "src/sub/bad-count.sct": bytes(bad_count),  # a header text an audit refuses
        "src/sub/empty.sct": bytes(empty),          # nothing to write
        "src/a.sct": good,
        "src/sub/b.sct": sample_bytes(ctx, "grey.sct"),
        "src/sub/cut.SCT": good[:5000],        # damaged: a failure
        "src/sub/notes.txt": b"not a scan\n",  # foreign: skipped
        "src/sub/foreign.ct": b"P6\n1 1\n255\n\0\0\0",  # misnamed: a failure
        "src/sub/.scan": sample_bytes(ctx, "grey.sct"),  # hidden: keeps its whole name
        "src/readme": b"read me",
        "src/scan-without-extension": sample_bytes(ctx, "cmyk.sct"),
        "src/x.sct": good,
        "src/x.ct": good,  # the same output as x.sct: the second fails
        # A skipped file claims no output, before or after the scan of the same name.
        "src/scan 1.jpg": b"\xff\xd8\xff\xe0\0\x10JFIF",
        "src/scan 1.sct": good,
        "src/scan 2.sct": good,
        "src/scan 2.txt": b"notes",
    })
    outputs = ["a.png", "scan 1.png", "scan 2.png", "scan-without-extension.png",
               "sub/.scan.png", "sub/b.png", "x.png"]
    ctx.run("decode", "-o", ctx.path("out"), "-f", "png", ctx.path("src"), expect=2)
    _, err = ctx.run("decode", "-o", ctx.path("out"), "-f", "png", "-r", "-j", "3",
                     "--report", ctx.path("report.jsonl"), ctx.path("src"), expect=1)
    check(listing(ctx, "out") == outputs, "outputs: %s" % listing(ctx, "out"))
    check("7 converted, 4 skipped, 5 failed" in err, err)
    report = report_lines(ctx, "report.jsonl")
    check(len(report) == 16, "one report line per input")

    def check_line(line):
        keys = {"file", "output", "ok", "message", "seconds", "bytes", "skipped", "partial"}
        check(keys <= set(line) <= keys | {"status", "statusName", "reason"}, "keys: %s" % line)
        check(line["ok"] or not line["skipped"], "a skipped file is not a failure: %s" % line)
        written = line["ok"] and not line["skipped"]
        check(written == (line["output"] is not None), line)
        check((line["message"] == "") == written, line)
        check(not written or line["bytes"] == os.path.getsize(line["output"]), line)
        # The codec's status only where the codec failed.
        check(("status" in line) == ("statusName" in line), line)
        check(line.get("statusName") != "RESULT_OK" and ("status" not in line or not line["ok"]),
              line)

    for line in report.values():
        check_line(line)
    failed = sorted(os.path.relpath(f, ctx.path("src"))
                    for f, line in report.items() if not line["ok"])
    check(failed[:4] == ["sub/bad-count.sct", "sub/cut.SCT", "sub/empty.sct", "sub/foreign.ct"]
          and failed[4:] in (["x.sct"], ["x.ct"]), "failures: %s" % failed)
    skipped = sorted(os.path.relpath(f, ctx.path("src"))
                     for f, line in report.items() if line["skipped"])
    check(skipped == ["readme", "scan 1.jpg", "scan 2.txt", "sub/notes.txt"],
          "skipped: %s" % skipped)
    reasons = {os.path.relpath(f, ctx.path("src")): line.get("reason")
               for f, line in report.items()}
    check(reasons[failed[-1]] == "clash" and reasons["readme"] == "not-sct" and
          reasons["sub/cut.SCT"] == "incomplete" and reasons["sub/bad-count.sct"] == "bad-header"
          and reasons["sub/empty.sct"] == "empty" and reasons["a.sct"] is None, reasons)
    check(report[ctx.path("src/sub/foreign.ct")]["statusName"] == "RESULT_READ_FAILED", report)
    for name in failed:
        check(name.split("/")[-1] in err, "the failure of %s is not on stderr" % name)

    # Run again with -n: nothing is converted again, the failures stay failures, and the
    # report starts afresh. Each output skipped is a note only with -v.
    before = {n: os.path.getmtime(ctx.path("out/" + n)) for n in listing(ctx, "out")}
    ctx.write("again.jsonl", b"an older report\n" * 100)
    os.symlink(ctx.path("nowhere"), ctx.path("out/readme.png"))  # a dangling link: skipped
    ctx.write("src/readme.sct", good)
    for verbose in ([], ["-v"]):
        _, err = ctx.run("decode", "-o", ctx.path("out"), "-f", "png", "-r", "-n", *verbose,
                         "--report", ctx.path("again.jsonl"), ctx.path("src"), expect=1)
        check("0 converted, 12 skipped, 5 failed" in err, err)
        check(err.count("exists (--no-clobber)") == (8 if verbose else 0), err)
    check(before == {n: os.path.getmtime(ctx.path("out/" + n)) for n in listing(ctx, "out")
                     if n != "readme.png"}, "-n rewrote an output")
    again = report_lines(ctx, "again.jsonl")
    check(len(again) == 17, "the report holds this run's lines alone")
    for line in again.values():
        check_line(line)
    check(again[ctx.path("src/a.sct")]["reason"] == "exists" and
          again[ctx.path("src/readme.sct")]["reason"] == "exists", again)
    os.remove(ctx.path("src/readme.sct"))

    # --partial: each output that lacks lines says so, in the report too.
    _, err = ctx.run("decode", "-o", ctx.path("part"), "-f", "png", "-r", "--partial",
                     "--report", ctx.path("partial.jsonl"), ctx.path("src"), expect=1)
    check("8 converted, 4 skipped, 4 failed" in err, err)  # empty, even read as the codec reads
    partial = {os.path.relpath(f, ctx.path("src")): line["partial"]
               for f, line in report_lines(ctx, "partial.jsonl").items()}
    check(partial.pop("sub/cut.SCT") and not any(partial.values()), partial)

    # A file named explicitly is converted or fails: never skipped.
    _, err = ctx.run("decode", "-o", ctx.path("named"), "-f", "tif", ctx.path("src/readme"),
                     ctx.path("src/a.sct"), expect=1)
    check(listing(ctx, "named") == ["a.tif"] and "1 converted, 0 skipped, 1 failed" in err, err)


def case_batch_encode_tree(ctx):
    png = sample_bytes(ctx, "sample.png")
    tree(ctx, {
        "src/a.png": png,
        "src/sub/b.ppm": b"P6\n2 1\n255\n" + bytes(range(6)),
        "src/sub/c.txt": b"not an image",  # not an image extension: not taken
        "src/sub/d.PGM": b"P5\n2 2\n255\n" + bytes(4),
        "src/sub/e.pam": b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\1\2\3",
        "src/x.png": png,
        "src/x.ppm": b"P6\n1 1\n255\n\0\0\0",  # the same output as x.png
    })
    _, err = ctx.run("encode", "-o", ctx.path("out"), "-r", "-j", "2",
                     "--report", ctx.path("report.jsonl"), ctx.path("src"), expect=1)
    check(listing(ctx, "out") == ["a.sct", "sub/b.sct", "sub/d.sct", "sub/e.sct", "x.sct"],
          "outputs: %s" % listing(ctx, "out"))
    report = report_lines(ctx, "report.jsonl")
    check(len(report) == 6, "c.txt is not taken: %s" % sorted(report))
    check(not report[ctx.path("src/x.ppm")]["ok"] and report[ctx.path("src/x.png")]["ok"],
          "the first of two inputs keeps the output")
    with open(ctx.path("out/x.sct"), "rb") as f:
        check(len(f.read()) > 2048 + 3, "x.sct is x.png's")
    check("5 converted, 0 skipped, 1 failed" in err, err)


def case_info_audit(ctx):
    good = sample_bytes(ctx, "rgb.sct")
    tree(ctx, {"archive/a.sct": good, "archive/old/b.sct": good[:6000],
               "archive/old/c.ct": b"junk", "archive/notes": b"notes"})
    ctx.run("info", ctx.path("archive"), expect=2)
    out, err = ctx.run("info", "-r", ctx.path("archive"), expect=1)  # c.ct fails
    check(out.count("\n") == 2 and "skipped" in err and "c.ct" in err, out + err)
    out, _ = ctx.run("info", "--check", "-r", "--json", ctx.path("archive"), expect=1)
    lines = {os.path.relpath(line["file"], ctx.path("archive")): line
             for line in map(json.loads, out.splitlines())}
    check(sorted(lines) == ["a.sct", "notes", "old/b.sct", "old/c.ct"], sorted(lines))
    check(lines["a.sct"]["complete"] and not lines["old/b.sct"]["complete"], out)
    check(lines["notes"].get("skipped") is True and "skipped" not in lines["old/c.ct"], out)


def readme_recipe(ctx):
    """The shell commands of the README's recipe for several machines."""
    with open(os.path.join(ctx.source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("**Several machines.**"):]
    start = section.index("```sh\n") + len("```sh\n")
    return section[start:section.index("```", start)]


def case_batch_parallel_recipe(ctx):
    # The README's recipe as written, on this machine alone: the tree it makes is the one a
    # single walk makes, same-named files of different folders and the top level included.
    cmyk, grey, rgb = (sample_bytes(ctx, n) for n in ("cmyk.sct", "grey.sct", "rgb.sct"))
    tree(ctx, {
        "archive/1999/scan.sct": rgb,
        "archive/1999/sub/deep.sct": grey,
        "archive/2000/scan.sct": cmyk,
        "archive/2001 spring/scan.sct": grey,
        "archive/top.sct": rgb,
        "archive/Top.CT": cmyk,
        "archive/notes.txt": b"not a scan\n",
    })
    os.makedirs(ctx.path("home/.parallel"))
    ctx.write("home/.parallel/will-cite", b"")  # no citation notice on stderr
    recipe = readme_recipe(ctx)
    check("--sshlogin " in recipe, "no --sshlogin in the recipe:\n" + recipe)
    machines = recipe.split("--sshlogin ", 1)[1].split()[0]
    recipe = recipe.replace("--sshlogin " + machines, "--sshlogin :")
    recipe = recipe.replace("/archive", ctx.path("archive")).replace("/converted",
                                                                     ctx.path("converted"))
    env = dict(os.environ, HOME=ctx.path("home"), LC_ALL="C",
               PATH=os.path.dirname(os.path.abspath(ctx.sctool)) + os.pathsep + os.environ["PATH"])

    ctx.run("decode", "-r", "-q", "-f", "tif", "-o", ctx.path("reference"), ctx.path("archive"))
    expected = listing(ctx, "reference")
    check(len(expected) == 6, "the reference walk: %s" % expected)
    for run in ("first run", "run again"):
        result = subprocess.run(["bash", "-c", "set -o pipefail\n" + recipe], cwd=ctx.work,
                                env=env, capture_output=True, timeout=120)
        check(result.returncode == 0 and result.stderr == b"",
              "%s: exit %d\n%s\n%s" % (run, result.returncode, recipe,
                                       result.stderr.decode(errors="replace")))
        check(listing(ctx, "converted") == expected, "%s: %s" % (run, listing(ctx, "converted")))
        for name in expected:
            with open(ctx.path("converted/" + name), "rb") as a, \
                    open(ctx.path("reference/" + name), "rb") as b:
                check(a.read() == b.read(), "%s: %s differs from the walk's" % (run, name))
        # One line a scan; run again, every output exists and each is skipped.
        report = report_lines(ctx, "report.jsonl")
        again = run == "run again"
        check(len(report) == 6 and all(line["skipped"] == again and (again or line["ok"])
                                       for line in report.values()),
              "%s: report %s" % (run, report))


def physical_inches(data):
    """The physical width and height a header states, in inches."""
    h = sct.parse_header(data)
    per_inch = 25.4 if h["units"] == 0 else 1.0
    return h["width_size"] / per_inch, h["height_size"] / per_inch


def tiff_samples(data):
    """The samples of an SCT file as a TIFF holds them: grey, RGB, or C, M, Y, K ink amounts
    (the file stores 255 minus each), pixel by pixel."""
    h = sct.parse_header(data)
    w, s, run = h["width"], h["separations"], h["width"] + h["pad"]
    out = bytearray()
    for y in range(h["height"]):
        line = data[sct.HEADER_SIZE + y * s * run:sct.HEADER_SIZE + (y + 1) * s * run]
        for x in range(w):
            for k in range(s):
                out.append(255 - line[k * run + x] if s == 4 else line[k * run + x])
    return bytes(out)


def case_tiff_round_trips(ctx):
    # A mixed archive: every separation, the title and the resolution survive SCT to TIFF and
    # back, under each compression.
    for name in ("rgb.sct", "grey.sct", "cmyk.sct"):
        data = sample_bytes(ctx, name)
        info = info_line(ctx.sample(name), data)
        for compression in ("none", "lzw", "deflate"):
            tif = ctx.path("%s-%s.tif" % (name, compression))
            ctx.run("decode", "--tiff-compression", compression, ctx.sample(name), tif)
            back = ctx.path("%s-%s.sct" % (name, compression))
            ctx.run("encode", tif, back)
            with open(back, "rb") as f:
                again = f.read()
            what = "%s through %s TIFF" % (name, compression)
            check(again[1025] == data[1025], what + ": separations")
            check(again[sct.HEADER_SIZE:] == data[sct.HEADER_SIZE:], what + ": samples")
            check(again[:80].split(b"\0")[0] == data[:80].split(b"\0")[0], what + ": title")
            back_info = info_line(back, again)
            for key in ("width", "height", "xDpi", "yDpi"):
                check(abs(back_info[key] - info[key]) <= 1e-3 * info[key], what + ": " + key)
            # The size texts hold 8 digits, in the units they had: millimetres come back as such.
            for got, want in zip(physical_inches(again), physical_inches(data)):
                check(abs(got - want) <= 1e-7 * want, what + ": physical size")
            check(again[1024] == data[1024], what + ": units")
        with open(ctx.path("%s-none.tif" % name), "rb") as f:
            tags = read_tiff(f.read())
        check(tags[256] == [info["width"]] and tags[257] == [info["height"]], name)
        separations = info["separations"]
        check(tags[262] == [{1: 1, 3: 2, 4: 5}[separations]], "%s: photometric" % name)
        check(tags[277] == [separations] and tags[258] == [8] * separations,
              "%s: samples" % name)
        if separations == 4:
            check(tags[332] == [1], "%s: InkSet CMYK" % name)
        check(tags["pixels"] == tiff_samples(data), "%s: TIFF samples" % name)
        # Inches per inch, millimetres per centimetre.
        metric = data[1024] == 0
        check(tags[296] == [3 if metric else 2], "%s: resolution unit" % name)
        # The resolution as the header states it, as near as libtiff's rational holds it.
        for tag, key in ((282, "xDpi"), (283, "yDpi")):
            numerator, denominator = tags[tag][0]
            per_unit = info[key] / 2.54 if metric else info[key]
            check(abs(numerator / denominator - per_unit) < 1e-4 * per_unit,
                  "%s: %s" % (name, key))
        check(tags[270] == info["title"].encode(), "%s: ImageDescription" % name)

    # TIFF to SCT and back: pixels, ink amounts and resolution.
    for name in ("rgb.sct", "grey.sct", "cmyk.sct"):
        first = read_tiff(open(ctx.path(name + "-none.tif"), "rb").read())
        ctx.run("encode", ctx.path(name + "-none.tif"), ctx.path("again.sct"))
        ctx.run("decode", "--tiff-compression", "none", ctx.path("again.sct"),
                ctx.path("again.TIFF"))
        second = read_tiff(open(ctx.path("again.TIFF"), "rb").read())
        for tag in ("pixels", 262, 277, 296):
            check(second[tag] == first[tag], "%s: TIFF through SCT: %s" % (name, tag))
        for tag in (282, 283):  # through the size texts' 8 digits
            (a, b), (c, d) = first[tag][0], second[tag][0]
            check(abs(c / d - a / b) <= 1e-6 * a / b, "%s: TIFF through SCT: %s" % (name, tag))
    ctx.run("decode", "-f", "tiff", ctx.sample("rgb.sct"), "-", expect=0)


def run_to(ctx, stdout, *arguments, expect, unprivileged=False):
    """sctool with its standard output on `stdout` (a path), as an unprivileged user when asked
    and running as root, so that permissions bind: its stderr."""
    prefix = []
    if unprivileged and os.geteuid() == 0:
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    with open(stdout, "wb") as out:
        result = subprocess.run(prefix + [ctx.sctool, *arguments], stdout=out,
                                stderr=subprocess.PIPE, env=dict(os.environ, LC_ALL="C"),
                                timeout=60)
    err = result.stderr.decode("utf-8", "surrogateescape")
    check(result.returncode == expect, "sctool %s: exit %d, expected %d\n%s" % (
        " ".join(arguments), result.returncode, expect, err))
    return err


def case_batch_report_faults(ctx):
    good = sample_bytes(ctx, "rgb.sct")
    tree(ctx, {"r/scan.sct": good, "r/photo.png": sample_bytes(ctx, "sample.png")})
    # A report that would replace an input or an output is refused before anything starts.
    for command, report, output in (
            (["decode", "-f", "png"], "r/scan.sct", "r/scan.sct"),
            (["decode", "-f", "png"], "r/./scan.sct", "r/scan.sct"),
            (["decode", "-f", "png"], "out/scan.png", "r/scan.sct"),
            (["encode"], "out/photo.sct", "r/photo.png"),
            (["encode"], "r/photo.png", "r/photo.png")):
        _, err = ctx.run(*command, "-o", ctx.path("out"), "--report", ctx.path(report),
                         ctx.path(output), expect=1)
        check("the report would" in err, err)
        check(not os.path.exists(ctx.path("out")), "%s: the run started" % report)
        check(open(ctx.path("r/scan.sct"), "rb").read() == good, "the scan was replaced")

    # A report, or standard output, that cannot be written fails the run, with the cause.
    err = run_to(ctx, ctx.path("stdout"), "decode", "-f", "png", "-o", ctx.path("out"),
                 "--report", "/dev/full", ctx.path("r/scan.sct"), expect=1)
    check("/dev/full: cannot write the report: No space left on device" in err, err)
    err = run_to(ctx, "/dev/full", "decode", "-f", "png", "-o", ctx.path("out2"),
                 "--report", "-", ctx.path("r/scan.sct"), expect=1)
    check("No space left on device" in err, err)
    for arguments in (["info"], ["info", "--json"], ["decode", "-f", "ppm"]):
        err = run_to(ctx, "/dev/full", *arguments, ctx.path("r/scan.sct"),
                     *(["-"] if arguments[0] == "decode" else []), expect=1)
        check(": write error: No space left on device" in err or
              arguments[0] == "decode" and "No space left on device" in err,
              "%s: %s" % (arguments, err))


def case_batch_walks(ctx):
    good = sample_bytes(ctx, "rgb.sct")
    tree(ctx, {"src/a.sct": good, "real/b.sct": good, "locked/ok.sct": good,
               "locked/photo.png": sample_bytes(ctx, "sample.png"),
               "locked/shut/c.sct": good, "locked/shut/d.png": sample_bytes(ctx, "sample.png")})
    os.symlink("../real", ctx.path("src/linked"))
    os.symlink("../real/b.sct", ctx.path("src/link.sct"))
    # A walk passes over links, as find does; -L follows them; a link named is followed.
    for arguments, files in ((["-r"], ["a.sct"]),
                             (["-r", "-L"], ["a.sct", "link.sct", "linked/b.sct"]),
                             (["-r"], ["b.sct"])):
        root = ctx.path("src/linked" if files == ["b.sct"] else "src")
        out, _ = ctx.run("info", "--json", *arguments, root)
        found = [os.path.relpath(json.loads(line)["file"], root) for line in out.splitlines()]
        check(found == files, "%s: %s" % (arguments, found))
    ctx.run("decode", "-r", "-o", ctx.path("out"), "-f", "png", ctx.path("src"))
    check(listing(ctx, "out") == ["a.png"], listing(ctx, "out"))
    os.symlink(".", ctx.path("real/again"))
    _, err = ctx.run("info", "-r", "-L", ctx.path("src"), expect=1)
    check(err == "sctool: %s: a symbolic link leads back to a directory above it\n"
          % ctx.path("src/linked/again"), err)

    # A directory the walk cannot read fails the run, by its name and cause; the rest runs.
    os.chmod(ctx.path("locked/shut"), 0)
    os.makedirs(ctx.path("converted"))
    os.chmod(ctx.path("converted"), 0o777)
    try:
        for arguments in (["info", "--check", "-r"], ["decode", "-r", "-f", "png", "-o",
                          ctx.path("converted/png")], ["encode", "-r", "-o",
                          ctx.path("converted/sct")]):
            err = run_to(ctx, os.devnull, *arguments, ctx.path("locked"), expect=1,
                         unprivileged=True)
            check(ctx.path("locked/shut") + ": cannot read the directory: Permission denied"
                  in err, "%s: %s" % (arguments, err))
        check(listing(ctx, "converted") == ["png/ok.png", "sct/photo.sct"],
              listing(ctx, "converted"))
    finally:
        os.chmod(ctx.path("locked/shut"), 0o755)


def case_names_in_messages(ctx):
    good = sample_bytes(ctx, "grey.sct")
    names = ["esc\x1b[31m.sct", "new\nline.sct", "c1\u009b.sct"]
    for name in names:
        ctx.write(name, good)
    broken = ctx.write("bell\x07.sct", b"junk")
    paths = [ctx.path(name) for name in names]
    out, err = ctx.run("info", *paths, broken, expect=1)
    check(out.count("\n") == 3 and err.count("\n") == 1, out + err)
    for raw in ("\x1b", "\x07", "\u009b"):
        check(raw not in out + err, "a raw %r" % raw)
    check('"%s"' % ctx.path("esc\\x1b[31m.sct") in out and "new\\x0aline" in out and
          "c1\\xc2\\x9b" in out and "bell\\x07" in err, out + err)
    # Names in the text of a message too, usage errors included.
    _, err = ctx.run("encode", ctx.sample("sample.png"), ctx.path("out\x1b[2J.png"), expect=2)
    check("\x1b" not in err and "out\\x1b[2J.png" in err, err)
    os.makedirs(ctx.path("dir\x1b"))
    _, err = ctx.run("info", ctx.path("dir\x1b"), expect=2)
    check("\x1b" not in err and "dir\\x1b" in err, err)
    # In JSON, every name comes back as it is.
    out, _ = ctx.run("info", "--json", *paths)
    check([json.loads(line)["file"] for line in out.splitlines()] == paths, out)


def interlaced_png(width, height):
    """A black RGB PNG, interlaced: a few KB that decode to width * height * 3 bytes, held whole."""
    raw = b""
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                           (1, 0, 2, 2), (0, 1, 1, 2)):
        columns, rows = (width - x0 + dx - 1) // dx, (height - y0 + dy - 1) // dy
        if columns > 0 and rows > 0:
            raw += bytes((1 + 3 * columns) * rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 1)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def peak_kib(ctx, *arguments):
    """The peak resident size of one sctool run, in KiB."""
    # AddressSanitizer otherwise holds freed blocks back, whatever the program gave up.
    sanitizer = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    process = subprocess.Popen([ctx.sctool, *arguments], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL,
                               env=dict(os.environ, ASAN_OPTIONS=sanitizer.lstrip(":")))
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    check(process.returncode == 0, "sctool %s: exit %d" % (" ".join(arguments),
                                                           process.returncode))
    return usage.ru_maxrss


def case_batch_memory_budget(ctx):
    # Eight inputs held whole, of 7.5 MiB each, under one budget of 8 MiB: one at a time.
    image = interlaced_png(1600, 1600)
    tree(ctx, {"one/0.png": image, **{"all/%d.png" % k: image for k in range(8)}})
    one = peak_kib(ctx, "encode", "-o", ctx.path("out1"), "--max-memory", "8M", ctx.path("one"),
                   "-r")
    together = peak_kib(ctx, "encode", "-o", ctx.path("out8"), "-j", "8", "--max-memory", "8M",
                        "-r", ctx.path("all"))
    check(len(listing(ctx, "out8")) == 8, listing(ctx, "out8"))
    # Each at once would add 7 more images: 52 MiB.
    check(together < one + 2 * 7500, "-j 8 peaked at %d KiB, one file at %d KiB" % (together, one))


def case_batch_interrupted(ctx):
    # Ctrl-C in a batch: the summary so far, the files not done counted, no temporary left, and
    # the process ends as SIGINT ends it. The second input is a FIFO nobody writes to, so the
    # run is surely under way when the signal comes.
    import signal
    import time
    ctx.write("a.sct", sample_bytes(ctx, "rgb.sct"))
    os.mkfifo(ctx.path("b.sct"))
    run = subprocess.Popen([ctx.sctool, "decode", "-o", ctx.path("out"), "-f", "png", "-j", "1",
                            ctx.path("a.sct"), ctx.path("b.sct")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not os.path.exists(ctx.path("out/a.png")) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # the second conversion has its temporary and waits on the FIFO
    run.send_signal(signal.SIGINT)
    _, err = run.communicate(timeout=30)
    err = err.decode("utf-8", "replace")
    check(run.returncode == -signal.SIGINT, "exit: %s, %s" % (run.returncode, err))
    check("interrupted: 1 converted, 0 skipped, 0 failed, 1 not done" in err, err)
    check(sorted(os.listdir(ctx.path("out"))) == ["a.png"], os.listdir(ctx.path("out")))
