"""sctool command-line cases: whole archives in one command, and TIFF."""

import json
import os
import struct

from cli_support import *  # noqa: F401,F403


def read_tiff(data):
    """The tags of an uncompressed TIFF's first directory, with its strips joined as `pixels`:
    enough to check what decode writes, through nothing but the file's own layout."""
    order = {b"II": "<", b"MM": ">"}[data[:2]]
    check(struct.unpack(order + "H", data[2:4])[0] == 42, "TIFF magic")
    (offset,) = struct.unpack(order + "I", data[4:8])
    (count,) = struct.unpack(order + "H", data[offset:offset + 2])
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8}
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
            code = {1: "B", 3: "H", 4: "I"}[kind]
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
    tree(ctx, {
        "src/a.sct": good,
        "src/sub/b.sct": sample_bytes(ctx, "grey.sct"),
        "src/sub/cut.SCT": good[:5000],        # damaged: a failure
        "src/sub/notes.txt": b"not a scan\n",  # foreign: skipped
        "src/sub/foreign.ct": b"P6\n1 1\n255\n\0\0\0",  # misnamed: a failure
        "src/readme": b"read me",
        "src/scan-without-extension": sample_bytes(ctx, "cmyk.sct"),
        "src/x.sct": good,
        "src/x.ct": good,  # the same output as x.sct: the second fails
    })
    ctx.run("decode", "-o", ctx.path("out"), "-f", "png", ctx.path("src"), expect=2)
    _, err = ctx.run("decode", "-o", ctx.path("out"), "-f", "png", "-r", "-j", "3",
                     "--report", ctx.path("report.jsonl"), ctx.path("src"), expect=1)
    check(listing(ctx, "out") == ["a.png", "scan-without-extension.png", "sub/b.png", "x.png"],
          "outputs: %s" % listing(ctx, "out"))
    check("4 converted, 2 skipped, 3 failed" in err, err)
    report = report_lines(ctx, "report.jsonl")
    check(len(report) == 9, "one report line per input")
    for line in report.values():
        # The codec's status is absent where the codec never ran, as for a clash.
        keys = {"file", "output", "ok", "message", "seconds", "bytes", "skipped", "partial"}
        check(set(line) in (keys, keys | {"status", "statusName"}), "keys: %s" % line)
        check(line["ok"] == (line["output"] is not None), line)
        check((line["message"] == "") == line["ok"], line)
        check(not line["ok"] or line["bytes"] == os.path.getsize(line["output"]), line)
    failed = sorted(os.path.relpath(f, ctx.path("src"))
                    for f, line in report.items() if not line["ok"] and not line["skipped"])
    check(failed == ["sub/cut.SCT", "sub/foreign.ct", "x.sct"] or
          failed == ["sub/cut.SCT", "sub/foreign.ct", "x.ct"], "failures: %s" % failed)
    skipped = sorted(os.path.relpath(f, ctx.path("src"))
                     for f, line in report.items() if line["skipped"])
    check(skipped == ["readme", "sub/notes.txt"], "skipped: %s" % skipped)
    for name in failed:
        check(name.split("/")[-1] in err, "the failure of %s is not on stderr" % name)

    # Run again with -n: nothing is converted again, the failures stay failures.
    before = {n: os.path.getmtime(ctx.path("out/" + n)) for n in listing(ctx, "out")}
    _, err = ctx.run("decode", "-o", ctx.path("out"), "-f", "png", "-r", "-n",
                     "--report", ctx.path("again.jsonl"), ctx.path("src"), expect=1)
    check("0 converted, 6 skipped, 3 failed" in err, err)
    check(before == {n: os.path.getmtime(ctx.path("out/" + n)) for n in listing(ctx, "out")},
          "-n rewrote an output")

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


def case_tiff_round_trips(ctx):
    for name in ("rgb.sct", "grey.sct", "cmyk.sct"):
        data = sample_bytes(ctx, name)
        info = info_line(ctx.sample(name), data)
        for compression in ("none", "lzw", "deflate"):
            tif = ctx.path("%s-%s.tif" % (name, compression))
            ctx.run("decode", "--tiff-compression", compression, ctx.sample(name), tif)
            back = ctx.path("%s-%s.sct" % (name, compression))
            ctx.run("encode", tif, back)
            # SCT to TIFF and back: the pixels as the codec delivers them, exactly.
            with open(back, "rb") as f:
                rows = sct.image_rows(f.read())
            expected = [[p if isinstance(p, tuple) else (p,) * 3 for p in row]
                        for row in sct.image_rows(data)]
            check(rows == expected, "%s through %s TIFF" % (name, compression))
        with open(ctx.path("%s-none.tif" % name), "rb") as f:
            tags = read_tiff(f.read())
        check(tags[256] == [info["width"]] and tags[257] == [info["height"]], name)
        check(tags[262] == [1 if info["separations"] == 1 else 2], "%s: photometric" % name)
        check(tags[296] == [2], "%s: resolution unit inch" % name)
        for tag, key in ((282, "xResolution"), (283, "yResolution")):
            numerator, denominator = tags[tag][0]
            check(numerator / denominator == info[key], "%s: %s" % (name, key))
        check(tags[270] == info["title"].encode(), "%s: ImageDescription" % name)

    # TIFF to SCT and back.
    first = read_tiff(open(ctx.path("rgb.sct-none.tif"), "rb").read())
    ctx.run("encode", ctx.path("rgb.sct-none.tif"), ctx.path("again.sct"))
    ctx.run("decode", "--tiff-compression", "none", ctx.path("again.sct"), ctx.path("again.TIFF"))
    second = read_tiff(open(ctx.path("again.TIFF"), "rb").read())
    check(second["pixels"] == first["pixels"], "TIFF through SCT")
    ctx.run("decode", "-f", "tiff", ctx.sample("rgb.sct"), "-", expect=0)
