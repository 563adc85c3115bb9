"""sctool command-line cases: a user's files are never harmed, damaged files are refused or
recovered on request, names are bytes, and - is a standard stream."""

import json
import os
import pty
import re
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time

from cli_support import *  # noqa: F401,F403


def snapshot(ctx):
    """Every entry of the work directory: its kind, mode and bytes (or link target)."""
    entries = {}
    for name in os.listdir(ctx.work):
        path = ctx.path(name)
        status = os.lstat(path)
        if stat.S_ISLNK(status.st_mode):
            entries[name] = ("link", os.readlink(path))
        elif stat.S_ISREG(status.st_mode):
            with open(path, "rb") as f:
                entries[name] = ("file", stat.S_IMODE(status.st_mode), f.read())
        else:
            entries[name] = ("other", stat.S_IFMT(status.st_mode))
    return entries


def temporaries(directory):
    """sctool's temporaries in `directory` (none while it does not exist)."""
    names = os.listdir(directory) if os.path.isdir(directory) else []
    return [n for n in names if n.startswith(".sctool-") and n.endswith(".tmp")]


def run_with(ctx, prefix, *arguments, expect=0, env=None):
    """ctx.run, with a command in front of sctool (such as setpriv) and variables added."""
    result = subprocess.run([*prefix, ctx.sctool, *arguments], capture_output=True,
                            env=dict(os.environ, LC_ALL="C", **(env or {})), timeout=60)
    check(result.returncode == expect,
          "%s sctool %s: exit %d, expected %d\nstderr: %s" % (
              " ".join(prefix), " ".join(arguments), result.returncode, expect,
              result.stderr.decode(errors="replace")))
    return result.stderr.decode("utf-8", "surrogateescape")


# A user without privileges, even when the suite runs as root (as in CI): root with every
# capability dropped obeys permission bits, and still reaches a build tree in its own home.
UNPRIVILEGED = (["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--no-new-privs", "--"]
                if os.geteuid() == 0 else [])


def ppm_of(ctx, sample):
    """The PPM that decode writes for a sample, made through a plain run."""
    out = ctx.path("reference.ppm")
    ctx.run("decode", ctx.sample(sample), out)
    with open(out, "rb") as f:
        data = f.read()
    os.remove(out)
    return data


def case_same_file_is_refused(ctx):
    sct_file = ctx.write("in.sct", sample_bytes(ctx, "rgb.sct"))
    png = ctx.write("in.png", sample_bytes(ctx, "sample.png"))
    os.link(sct_file, ctx.path("hard.ppm"))
    os.symlink("in.sct", ctx.path("soft.png"))
    os.link(png, ctx.path("hard.sct"))
    os.symlink("in.png", ctx.path("soft.sct"))
    before = snapshot(ctx)
    for arguments in [("decode", sct_file, ctx.path("hard.ppm")),
                      ("decode", sct_file, ctx.path("soft.png")),
                      ("decode", sct_file, os.path.join(ctx.work, ".", "soft.png")),
                      ("encode", png, ctx.path("hard.sct")),
                      ("encode", png, ctx.path("soft.sct"))]:
        _, err = ctx.run(*arguments, expect=1)
        check("the input and the output are the same file" in err, err)
        check(snapshot(ctx) == before, "%s changed a file" % " ".join(arguments))


def case_encode_writes_sct_names_only(ctx):
    png = ctx.sample("sample.png")
    for out in ["b.png", "b.sct.png", "b", "b.tif", "sct"]:
        _, err = ctx.run("encode", png, ctx.path(out), expect=2)
        check(".sct or .ct" in err, err)
    for out in ["b.sct", "c.SCT", "d.ct", "e.Ct"]:
        ctx.run("encode", png, ctx.path(out))
    assert_only(ctx, ["b.sct", "c.SCT", "d.ct", "e.Ct"], "encode names")


def case_decode_never_replaces_a_scan(ctx):
    scan = sample_bytes(ctx, "rgb.sct")
    first = ctx.write("s1.sct", scan)
    for name in ["s2.sct", "s3.SCT", "s4.ct", "s5.cT"]:
        ctx.write(name, scan)
    ctx.write("scan", scan)
    os.symlink("scan", ctx.path("link.tif"))
    before = snapshot(ctx)
    # A shell glob of two scans, with or without -n; any case of the extension; and a scan by
    # its contents, by any name or through a link.
    for arguments, expect, named in [
            (("-n", "-f", "tif", first, ctx.path("s2.sct")), 2, "s2.sct"),
            (("-f", "png", first, ctx.path("s3.SCT")), 2, "s3.SCT"),
            ((first, ctx.path("s4.ct")), 2, "s4.ct"),
            (("-f", "pgm", first, ctx.path("s5.cT")), 2, "s5.cT"),
            (("-f", "tif", first, ctx.path("new.sct")), 2, "new.sct"),
            (("-f", "tif", first, ctx.path("scan")), 1, "scan"),
            ((first, ctx.path("link.tif")), 1, "link.tif")]:
        _, err = ctx.run("decode", *arguments, expect=expect)
        check(named in err, err)
        check(snapshot(ctx) == before, "decode %s changed a file" % " ".join(arguments))
    # Nor in a batch, whose outputs never end in .sct: an output that is a scan fails alone.
    os.mkdir(ctx.path("out"))
    ctx.write("out/s1.tif", scan)
    ctx.write("s9.sct", scan)
    _, err = ctx.run("decode", "-o", ctx.path("out"), "-f", "tif", first, ctx.path("s9.sct"),
                     expect=1)
    check("out/s1.tif: it is an SCT file" in err, err)
    with open(ctx.path("out/s1.tif"), "rb") as f:
        check(f.read() == scan, "a batch replaced a scan")
    check(os.path.exists(ctx.path("out/s9.tif")), "the batch's other file")


def case_batch_options_and_no_clobber(ctx):
    scan = ctx.write("in.sct", sample_bytes(ctx, "rgb.sct"))
    png = ctx.sample("sample.png")
    os.mkdir(ctx.path("dir"))
    os.mkdir(ctx.path("outdir"))
    # Options of a batch without -o DIR are usage errors, not ignored; so is a forgotten -o.
    for arguments, shown in [
            (("decode", "-r", "-f", "png", ctx.path("dir"), ctx.path("outdir")), "-r"),
            (("decode", "-j", "2", scan, ctx.path("a.png")), "-j"),
            (("decode", "--report", ctx.path("r.jsonl"), scan, ctx.path("a.png")), "--report"),
            (("encode", "-r", ctx.path("dir"), ctx.path("a.sct")), "-r"),
            (("encode", "-j4", png, ctx.path("a.sct")), "-j"),
            (("encode", "--report=-", png, ctx.path("a.sct")), "--report")]:
        _, err = ctx.run(*arguments, expect=2)
        check("%s needs -o DIR" % shown in err, err)
    check(os.listdir(ctx.path("outdir")) == [], "a refused run wrote")
    assert_only(ctx, ["in.sct", "dir", "outdir"], "refused runs")

    # -n keeps an existing output of a single conversion, as cp -n: a file, or a dangling link.
    existing = ctx.write("existing.png", b"keep")
    ctx.write("existing.sct", b"keep")
    os.symlink("nowhere.sct", ctx.path("dangling.sct"))
    before = snapshot(ctx)
    for arguments in [("decode", "-n", scan, existing),
                      ("encode", "-n", png, ctx.path("existing.sct")),
                      ("encode", "--no-clobber", png, ctx.path("dangling.sct"))]:
        _, err = ctx.run(*arguments)
        check("exists (--no-clobber)" in err, err)
        check(snapshot(ctx) == before, "%s changed a file" % " ".join(arguments))
    ctx.run("decode", scan, existing)
    with open(existing, "rb") as f:
        check(f.read()[:4] == b"\x89PNG", "without -n the output is replaced")


def case_output_writer(ctx):
    sample = ctx.sample("rgb.sct")
    expected = ppm_of(ctx, "rgb.sct")

    # An existing file is replaced whole and keeps its permission bits (and owner, as root).
    existing = ctx.write("existing.ppm", b"old")
    os.chmod(existing, 0o640)
    root = os.geteuid() == 0
    if root:
        os.chown(existing, 1234, 5678)
    ctx.run("decode", sample, existing)
    status = os.stat(existing)
    check(stat.S_IMODE(status.st_mode) == 0o640, "mode %o" % stat.S_IMODE(status.st_mode))
    if root:
        check((status.st_uid, status.st_gid) == (1234, 5678), "owner changed")
    with open(existing, "rb") as f:
        check(f.read() == expected, "replaced file")

    # A symbolic link is written through: the file it names is replaced, the link stays.
    os.mkdir(ctx.path("real"))
    ctx.write("real/target.ppm", b"old")
    os.symlink("real/target.ppm", ctx.path("link.ppm"))
    ctx.run("decode", sample, ctx.path("link.ppm"))
    check(os.path.islink(ctx.path("link.ppm")), "the link was replaced")
    with open(ctx.path("real/target.ppm"), "rb") as f:
        check(f.read() == expected, "the link's target")
    os.symlink("real/missing.ppm", ctx.path("dangling.ppm"))
    ctx.run("decode", sample, ctx.path("dangling.ppm"), expect=1)
    check(not os.path.exists(ctx.path("real/missing.ppm")), "wrote through a dangling link")

    # A device or a FIFO is written directly, never replaced by a regular file.
    ctx.run("decode", "-f", "ppm", sample, "/dev/null")
    check(stat.S_ISCHR(os.stat("/dev/null").st_mode), "/dev/null is no longer a device")
    fifo = ctx.path("pipe.ppm")
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()))
    reader.start()
    ctx.run("decode", sample, fifo)
    reader.join(30)
    check(received == [expected], "the FIFO's reader")
    check(stat.S_ISFIFO(os.stat(fifo).st_mode), "the FIFO was replaced")

    # A batch does not wait on a FIFO or a device among its outputs: it refuses them, and
    # converts the rest.
    os.mkdir(ctx.path("batch"))
    os.mkfifo(ctx.path("batch/fifo.ppm"))
    os.symlink("/dev/null", ctx.path("batch/device.ppm"))
    inputs = [ctx.write(name, sample_bytes(ctx, "rgb.sct"))
              for name in ("fifo.sct", "device.sct", "plain.sct")]
    _, err = ctx.run("decode", "-o", ctx.path("batch"), "-f", "ppm", *inputs, expect=1)
    check("it is a FIFO" in err and "it is a device" in err, err)
    check(stat.S_ISFIFO(os.stat(ctx.path("batch/fifo.ppm")).st_mode), "the FIFO was replaced")
    check(os.path.islink(ctx.path("batch/device.ppm")), "the link to a device was replaced")
    with open(ctx.path("batch/plain.ppm"), "rb") as f:
        check(f.read() == expected, "the batch's other output")

    # A file made read-only is not replaced, nor is a file in a read-only directory; a user
    # without privileges is refused what root could do.
    guarded = ctx.write("guarded.ppm", b"keep")
    os.chmod(guarded, 0o444)
    os.mkdir(ctx.path("locked"))
    kept = ctx.write("locked/kept.ppm", b"keep")
    os.chmod(ctx.path("locked"), 0o555)
    for out, cause in [(guarded, "cannot write: Permission denied"),
                       (kept, "cannot create a file beside it: Permission denied"),
                       (ctx.path("locked/new.ppm"), "cannot create a file beside it")]:
        err = run_with(ctx, UNPRIVILEGED, "decode", sample, out, expect=1)
        check(cause in err, err)
    os.chmod(ctx.path("locked"), 0o755)
    for path in (guarded, kept):
        with open(path, "rb") as f:
            check(f.read() == b"keep", "%s was replaced" % path)
    check(os.listdir(ctx.path("locked")) == ["kept.ppm"], "the read-only directory changed")

    # The temporary's name is short whatever the target's: a 250-byte name works.
    long_name = ctx.path("n" * 246 + ".ppm")
    ctx.run("decode", sample, long_name)
    with open(long_name, "rb") as f:
        check(f.read() == expected, "the long name")
    check(temporaries(ctx.work) == [], "temporaries left: %s" % temporaries(ctx.work))


# close() fails with EIO for sctool's temporaries, as NFS or a quota reports a lost write
# there, after closing them.
FAIL_CLOSE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int close(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    int fail = 0;
    if (length > 0) {
        target[length] = 0;
        const char* base = strrchr(target, '/');
        fail = base != NULL && strncmp(base + 1, ".sctool-", 8) == 0;
    }
    int result = real(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}
"""


def fail_close_library(ctx):
    compiler = next((c for c in ("cc", "gcc", "clang") if shutil.which(c)), None)
    check(compiler is not None, "no C compiler to build the close() fault")
    source = ctx.write("fail_close.c", FAIL_CLOSE.encode())
    library = ctx.path("fail_close.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True,
                   timeout=60)
    os.remove(source)
    return library


def case_write_faults(ctx):
    sample = ctx.sample("rgb.sct")
    # A full disk is named as such by every writer, never as libtiff's size limit.
    for arguments in [("-f", "png"), ("-f", "ppm"), ("-f", "pam"), ("-f", "tif"),
                      ("-f", "tif", "--tiff-compression", "none")]:
        _, err = ctx.run("decode", *arguments, sample, "/dev/full", expect=1)
        check("No space left on device" in err and "Maximum TIFF" not in err, err)
    for arguments in [("decode", "-f", "tif", sample, "-"),
                      ("encode", ctx.sample("sample.png"), "-")]:
        with open("/dev/full", "wb") as full:
            result = subprocess.run([ctx.sctool, *arguments], stdout=full,
                                    stderr=subprocess.PIPE, timeout=60)
        check(result.returncode == 1 and b"No space left on device" in result.stderr,
              result.stderr)

    # A close() that fails puts nothing in place: the existing file stays, no temporary is left.
    shim = dict(LD_PRELOAD=fail_close_library(ctx),
                ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    ctx.write("kept.ppm", b"keep")
    ctx.write("kept.sct", b"keep")
    before = snapshot(ctx)
    for arguments in [("decode", sample, ctx.path("kept.ppm")),
                      ("encode", ctx.sample("sample.png"), ctx.path("kept.sct")),
                      ("decode", sample, ctx.path("new.tif"))]:
        err = run_with(ctx, [], *arguments, expect=1, env=shim)
        check("cannot write: Input/output error" in err, err)
        check(snapshot(ctx) == before, "%s after a failed close" % " ".join(arguments))

    # A read-only file system says so, and a batch says it once.
    os.mkdir(ctx.path("ro"))
    inputs = [ctx.write("in%d.sct" % i, sample_bytes(ctx, "rgb.sct")) for i in range(3)]
    mount = ["unshare", "-m" if os.geteuid() == 0 else "-rm", "sh", "-c",
             'mount -t tmpfs -o ro none "$0" && exec "$@"', ctx.path("ro")]
    for arguments, said in [
            (("decode", inputs[0], ctx.path("ro/x.ppm")),
             "ro/x.ppm: cannot create a file beside it: Read-only file system"),
            (("decode", "-o", ctx.path("ro"), "-f", "ppm", *inputs),
             "ro: cannot write in it: Read-only file system"),
            (("encode", "-o", ctx.path("ro/sub"), ctx.sample("sample.png")),
             "ro/sub: cannot make the directory: Read-only file system")]:
        err = run_with(ctx, mount, *arguments, expect=1)
        check(said in err and err.count("\n") == 1, err)


def start_encode_from_pipe(ctx, out, stderr=subprocess.PIPE, width=64, height=4096, prefix=()):
    """encode - OUT of a PPM fed through a pipe, of which only the header and a row are sent:
    the run then waits for rows, with its temporary made."""
    process = subprocess.Popen([*prefix, ctx.sctool, "encode", "-", out], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=stderr)
    process.stdin.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(3 * width))
    process.stdin.flush()
    return process


def wait_for_temporaries(directory, process, count=1):
    deadline = time.time() + 30
    while len(temporaries(directory)) < count and time.time() < deadline and \
            process.poll() is None:
        time.sleep(0.01)
    check(len(temporaries(directory)) >= count, "%d temporaries of %d appeared" % (
        len(temporaries(directory)), count))


def case_signals_remove_the_temporary(ctx):
    # A signal the process was started ignoring (nohup) stays ignored; SIGTERM then ends it.
    for sig, prefix in [(signal.SIGTERM, []), (signal.SIGINT, []), (signal.SIGHUP, []),
                        (signal.SIGHUP, ["nohup"])]:
        out = ctx.path("out.sct")
        process = start_encode_from_pipe(ctx, out, prefix=prefix)
        wait_for_temporaries(ctx.work, process)
        process.send_signal(sig)
        ending = sig
        if prefix:
            time.sleep(0.5)
            check(process.poll() is None, "nohup: %s ended the run" % sig.name)
            check(temporaries(ctx.work) != [], "nohup: %s removed the temporary" % sig.name)
            ending = signal.SIGTERM
            process.send_signal(ending)
        process.stdin.close()
        code = process.wait(20)
        check(code == -ending, "%s: exit %s" % (sig.name, code))
        check(temporaries(ctx.work) == [], "%s left %s" % (sig.name, temporaries(ctx.work)))
        check(not os.path.exists(out), "%s left the output" % sig.name)

    # A signal that comes as the run ends, its input cut, still ends it as the signal: the
    # run is stopped, signalled and its input closed, then continued, so that the end of the
    # conversion and the taking of the signal race. Lost, the run would exit 1.
    for attempt in range(60):
        process = start_encode_from_pipe(ctx, ctx.path("out.sct"), stderr=subprocess.DEVNULL)
        wait_for_temporaries(ctx.work, process)
        process.send_signal(signal.SIGSTOP)
        time.sleep(0.01)
        process.send_signal(signal.SIGTERM)
        process.stdin.close()
        time.sleep(0.01)
        process.send_signal(signal.SIGCONT)
        code = process.wait(20)
        check(code == -signal.SIGTERM, "attempt %d: exit %s" % (attempt, code))
        check(temporaries(ctx.work) == [], "attempt %d left %s" % (attempt, temporaries(ctx.work)))


def case_interrupted_batch_leaves_no_temporary(ctx):
    # More conversions at once than a fixed table of temporaries would hold, each waiting for
    # rows from a FIFO; interrupted once every one has its temporary, and while they start.
    count, width = 600, 64
    os.mkdir(ctx.path("in"))
    fifos = [ctx.path("in/%03d.ppm" % i) for i in range(count)]
    for fifo in fifos:
        os.mkfifo(fifo)
    for started in (count, 1):
        out = ctx.path("out")
        shutil.rmtree(out, ignore_errors=True)
        with open(ctx.path("stderr"), "wb") as errors:
            process = subprocess.Popen([ctx.sctool, "encode", "-o", out, "-j", "1024", *fifos],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=errors)
        writers = []

        def feed():
            for fifo in fifos:
                while process.poll() is None:
                    try:
                        writers.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                        break
                    except OSError:  # no reader yet
                        time.sleep(0.001)
                else:
                    return
                os.write(writers[-1], b"P6\n%d 4096\n255\n" % width + bytes(3 * width))

        feeder = threading.Thread(target=feed)
        feeder.start()
        wait_for_temporaries(out, process, started)
        process.send_signal(signal.SIGINT)
        code = process.wait(30)
        feeder.join(30)
        for fd in writers:
            os.close(fd)
        check(code == -signal.SIGINT, "exit %s" % code)
        check(os.listdir(out) == [], "an interrupt at %d of %d left %d files" % (
            started, count, len(os.listdir(out))))


def case_killed_run_leaves_named_temporaries(ctx):
    host = socket.gethostname()[:64]
    out = ctx.path("out")
    os.mkdir(out)
    process = start_encode_from_pipe(ctx, os.path.join(out, "in.sct"))
    wait_for_temporaries(out, process)
    process.kill()
    process.wait(20)
    [left] = temporaries(out)
    check(re.fullmatch(r"\.sctool-%s-%d-[a-z0-9]{10}\.tmp" % (re.escape(host), process.pid),
                       left), "the temporary's name: " + left)

    # A walk does not take it for a scan, though it holds the start of one.
    _, err = ctx.run("decode", "-r", "-o", ctx.path("walked"), "-f", "ppm", out)
    check("0 converted, 0 skipped, 0 failed" in err, err)

    # The next run into that folder converts in.sct all the same (-n takes no temporary for
    # an output) and removes what the killed process left; not what a live process or another
    # host may still be writing.
    kept = [".sctool-%s-%d-abcdefghij.tmp" % (host, os.getpid()),
            ".sctool-elsewhere-%d-abcdefghij.tmp" % process.pid]
    for name in kept:
        ctx.write("out/" + name, b"in use")
    png = ctx.write("in.png", sample_bytes(ctx, "sample.png"))
    _, err = ctx.run("encode", "-n", "-o", out, png)
    check("%s: note: removed: a temporary left by process %d, which has ended" % (
        os.path.join(out, left), process.pid) in err, err)
    check(sorted(os.listdir(out)) == sorted(kept + ["in.sct"]), "left: %s" % os.listdir(out))


def case_progress_on_a_terminal_only(ctx):
    # A run of a few seconds, rows fed slowly, once with stderr a terminal and once a pipe.
    for terminal in (True, False):
        out = ctx.path("slow.sct")
        if terminal:
            master, slave = pty.openpty()
            process = start_encode_from_pipe(ctx, out, stderr=slave, height=40)
            os.close(slave)
        else:
            process = start_encode_from_pipe(ctx, out, height=40)
        for _ in range(39):
            process.stdin.write(bytes(3 * 64))
            process.stdin.flush()
            time.sleep(0.05)
        process.stdin.close()
        if terminal:
            shown = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            os.close(master)
            check(process.wait(20) == 0, "the terminal run failed")
            check(b"%" in shown and b"\r" in shown, "no progress on a terminal: %r" % shown)
        else:
            err = process.stderr.read()
            check(process.wait(20) == 0, "the piped run failed")
            check(b"\r" not in err and b"%" not in err, "progress on a pipe: %r" % err)
        os.remove(out)


def case_damaged_files(ctx):
    # A padded file that lacks only its final pad byte holds every sample.
    padded = sample_bytes(ctx, "rgb-odd-padded.sct")
    short_pad = ctx.write("short-pad.sct", padded[:-1])
    ctx.run("decode", short_pad, ctx.path("short-pad.ppm"))
    with open(ctx.path("short-pad.ppm"), "rb") as f:
        check(f.read() == ppm_of(ctx, "rgb-odd-padded.sct"), "a file without its last pad byte")

    # Lines are missing: refused, nothing written; --partial writes them with a warning.
    good = sample_bytes(ctx, "rgb.sct")
    cut = ctx.write("cut.sct", good[:5000])
    info = info_line(cut, good[:5000])
    present, lines = info["linesPresent"], info["height"]
    check((present, lines) == (15, 48), "the model's count")
    _, err = ctx.run("decode", cut, ctx.path("cut.ppm"), expect=1)
    check("only 15 of 48 lines are present" in err, err)
    check(not os.path.exists(ctx.path("cut.ppm")), "a refused file was written")
    _, err = ctx.run("decode", "--partial", cut, ctx.path("cut.ppm"))
    check(err == "sctool: %s: warning: only 15 of 48 lines are present\n" % cut, err)
    with open(ctx.path("cut.ppm"), "rb") as f:
        _, width, height, _, samples = read_pnm(f.read())
    # The lines present come out as they are, read with the pad layout of a cut file.
    rows = sct.image_rows(good[:2048] + good[2048:5000] + bytes(48 * 195))
    check((width, height) == (64, 48), "partial size")
    check(samples[:15 * 64 * 3] == flat(rows[:15], 3), "the lines present")

    # info tells, and --check makes it a failure.
    out, _ = ctx.run("info", cut)
    check(out.endswith("(data area ends early: 15 of 48 lines)\n"), out)
    ctx.run("info", "--check", cut, expect=1)
    ctx.run("info", "--check", ctx.sample("rgb.sct"))
    out, _ = ctx.run("info", "--json", cut, short_pad)
    first, second = [json.loads(line) for line in out.splitlines()]
    check(first["complete"] is False and first["linesPresent"] == 15, out)
    check(first["dataBytes"] == 5000 - 2048 and first["padBytes"] is True, out)
    check(second["complete"] is True and second["linesPresent"] == second["height"], out)

    # One byte more than exact means pad bytes, and then lines are missing.
    longer = ctx.write("longer.sct", good + b"\0")
    out, _ = ctx.run("info", "--json", longer)
    check(json.loads(out) == info_line(longer, good + b"\0"), out)
    ctx.run("decode", longer, ctx.path("longer.ppm"), expect=1)


def run_with_fault(ctx, fault, *arguments):
    """sctool with a fault planted in its input stream: (exit status, stderr)."""
    result = subprocess.run([ctx.sctool, *arguments], capture_output=True, timeout=60,
                            env=dict(os.environ, LC_ALL="C", SCTOOL_FAULT=fault))
    return result.returncode, result.stderr.decode("utf-8", "surrogateescape")


def case_data_area_layouts(ctx):
    # The length alone decides: a layout exactly, or readings that decode will not choose.
    good = sample_bytes(ctx, "rgb.sct")
    head = good[:2048]
    padded = head + b"".join(good[i:i + 64] + b"\xee" for i in range(2048, len(good), 64))
    cases = [
        # name, bytes, layout, stray bytes, info --check and decode exit, what decode says
        ("unpadded", good, "unpadded", 0, 0, None),
        ("padded", padded, "padded", 0, 0, None),
        ("padded-no-final-pad", padded[:-1], "padded", 0, 0, None),
        ("stray", good + bytes(7), "ambiguous", 7, 1,
         "the data area of 9223 bytes fits no layout: it is an unpadded image and 7 stray "
         "bytes, or a padded image that lacks 137 bytes (47 of 48 lines)"),
        ("padded-stray", padded + bytes(5), "ambiguous", 149, 1,
         "the data area of 9365 bytes fits no layout: it is an unpadded image and 149 stray "
         "bytes, or a padded image and 5 stray bytes"),
        ("short", good[:5000], "short", 0, 1, "only 15 of 48 lines are present"),
        # Cut one byte before a line's end, only its final pad byte lacks: text and JSON agree.
        ("padded-cut", padded[:2048 + 10 * 195 - 1], "short", 0, 1,
         "only 10 of 48 lines are present"),
        ("header-cut", good[:1500], "short", 0, 1, "the header is cut short: 1500 of 2048 bytes"),
    ]
    for name, data, layout, stray, status, said in cases:
        path = ctx.write(name + ".sct", data)
        out, _ = ctx.run("info", "--json", path)
        line = json.loads(out)
        check(line == info_line(path, data), "%s: %s\nexpected %s" % (name, out,
                                                                     info_line(path, data)))
        check((line["layout"], line["strayBytes"]) == (layout, stray), name + ": " + out)
        check(line["dataBytes"] >= 0 and "of 0 lines" not in out, name + ": " + out)
        out, _ = ctx.run("info", path)
        check(out == info_text(path, data) + "\n" if layout != "ambiguous" else said in out,
              name + ": " + out)
        ctx.run("info", "--check", path, expect=status)
        _, err = ctx.run("decode", path, ctx.path(name + ".ppm"), expect=status)
        check(said is None or said in err, name + ": " + err)
        check(os.path.exists(ctx.path(name + ".ppm")) == (status == 0), name + ": output")

    # --layout hands the codec a stream of that layout: stray bytes left out with a warning,
    # missing bytes as zeros; --partial keeps the codec's reading, which is padded.
    expected = ppm_of(ctx, "rgb.sct")
    stray, padded_stray = ctx.path("stray.sct"), ctx.path("padded-stray.sct")
    _, err = ctx.run("decode", "--layout", "unpadded", stray, ctx.path("u.ppm"))
    check(err == "sctool: %s: warning: 7 stray bytes after the unpadded image are ignored\n"
          % stray, err)
    with open(ctx.path("u.ppm"), "rb") as f:
        check(f.read() == expected, "--layout unpadded")
    _, err = ctx.run("decode", "--layout", "padded", padded_stray, ctx.path("p.ppm"))
    check("5 stray bytes after the padded image are ignored" in err, err)
    with open(ctx.path("p.ppm"), "rb") as f:
        check(f.read() == expected, "--layout padded")
    _, err = ctx.run("decode", "--layout", "padded", stray, ctx.path("sp.ppm"))
    check("only 47 of 48 lines are present as padded" in err, err)
    ctx.run("decode", "--partial", stray, ctx.path("partial.ppm"))
    with open(ctx.path("sp.ppm"), "rb") as f, open(ctx.path("partial.ppm"), "rb") as g:
        sheared = f.read()
        check(sheared == g.read() and sheared != expected, "--partial is the padded reading")
    # Missing lines are zeros, not the last line read again.
    ctx.run("decode", "--partial", ctx.path("short.sct"), ctx.path("short.ppm"))
    with open(ctx.path("short.ppm"), "rb") as f:
        samples = read_pnm(f.read())[4]
    check(samples[16 * 64 * 3:] == bytes(32 * 64 * 3), "the missing lines are not zeros")
    ctx.run("decode", "--layout", "diagonal", stray, ctx.path("x.ppm"), expect=2)
    # A short file stays refused whichever layout is chosen.
    ctx.run("decode", "--layout", "unpadded", ctx.path("short.sct"), ctx.path("x.ppm"), expect=1)

    # A batch's report: no status where the codec did not fail, partial where lines lacked.
    os.makedirs(ctx.path("in"))
    for name in ("stray", "short", "unpadded"):
        os.rename(ctx.path(name + ".sct"), ctx.path("in/%s.sct" % name))
    ctx.run("decode", "-o", ctx.path("out"), "-f", "ppm", "--report", ctx.path("r.jsonl"),
            ctx.path("in/stray.sct"), ctx.path("in/short.sct"), ctx.path("in/unpadded.sct"),
            expect=1)
    ctx.run("decode", "-o", ctx.path("out2"), "-f", "ppm", "--partial", "--report",
            ctx.path("p.jsonl"), ctx.path("in/short.sct"), ctx.path("in/unpadded.sct"))
    for report, expected_lines in (("r.jsonl", {"stray": (False, False), "short": (False, False),
                                                "unpadded": (True, False)}),
                                   ("p.jsonl", {"short": (True, True),
                                                "unpadded": (True, False)})):
        with open(ctx.path(report)) as f:
            lines = [json.loads(line) for line in f]
        for line in lines:
            name = os.path.basename(line["file"])[:-4]
            check((line["ok"], line["partial"]) == expected_lines[name], report + ": %s" % line)
            check("status" not in line, report + ": a status where the codec did not fail: %s"
                  % line)


def case_header_texts_audited(ctx):
    # The codec reads these as numbers; an audit refuses them, naming the field and its bytes.
    good = sample_bytes(ctx, "rgb.sct")
    cases = [
        ("letters", 1057, b"abcdefghijk", 'the line count is "abcdefghijk", not a count of digits'),
        ("exponent", 1057, b"0000005.7e2", 'the line count is "0000005.7e2", not a count of digits'),
        ("space", 1069, b"000 0000576", 'the pixels per line is "000 0000576", not a count of '
                                         'digits'),
        ("no-exponent", 1043, b"3.41333330000",
         'the width is "3.41333330000", not a number with an exponent'),
        ("no-lines", 1057, b"00000000000", "the header states 0 lines: the image is empty"),
        ("too-wide", 1069, b"02147483647", "the header states 2147483647 pixels per line, more "
                                           "than a load takes (2147483646)"),
    ]
    for name, offset, text, said in cases:
        data = bytearray(good)
        data[offset:offset + len(text)] = text
        path = ctx.write(name + ".sct", data)
        out, err = ctx.run("info", "--check", path, expect=1)
        check(err == "sctool: %s: %s\n" % (path, said), name + ": " + err)
        out, err = ctx.run("info", path)
        check(err == "sctool: %s: warning: %s\n" % (path, said), name + ": " + err)
        out, _ = ctx.run("info", "--json", path)
        check(json.loads(out)["problem"] == said, name + ": " + out)
        _, err = ctx.run("decode", path, ctx.path(name + ".ppm"), expect=1)
        check(said in err, name + ": " + err)
    # --partial decodes what the codec reads: "0000005.7e2" lines are 5.
    ctx.run("decode", "--partial", ctx.path("exponent.sct"), ctx.path("five.ppm"))
    with open(ctx.path("five.ppm"), "rb") as f:
        check(read_pnm(f.read())[1:3] == (64, 5), "the codec's reading")
    # Right-aligned counts are counts.
    data = bytearray(good)
    data[1057:1068] = b"         48"
    ctx.run("info", "--check", ctx.write("aligned.sct", data))


def case_reads_that_fail(ctx):
    # A read that comes up short is a failure: the codec would deliver zeros for it.
    sample = sample_bytes(ctx, "rgb.sct")
    path = ctx.write("scan.sct", sample)
    for fault, said in (("read-error@5000", "a read failed at byte 5000: Input/output error"),
                        ("truncate@5000", "the file ended at byte 5000 of the 11264 bytes it "
                                          "had when probed")):
        shutil.copyfile(ctx.sample("rgb.sct"), path)
        code, err = run_with_fault(ctx, fault, "decode", path, ctx.path("scan.ppm"))
        check(code == 1 and said in err, "%s: exit %d: %s" % (fault, code, err))
        check(not os.path.exists(ctx.path("scan.ppm")), fault + ": an output was written")
        shutil.copyfile(ctx.sample("rgb.sct"), path)
        code, err = run_with_fault(ctx, fault, "decode", "--partial", path, ctx.path("scan.ppm"))
        check(code == 1 and said in err, "%s with --partial: exit %d: %s" % (fault, code, err))
    # A read of the header that fails is said as such, not as a file too short for its field.
    shutil.copyfile(ctx.sample("rgb.sct"), path)
    for command in (["info", path], ["decode", path, ctx.path("scan.ppm")]):
        code, err = run_with_fault(ctx, "read-error@1030", *command)
        check(code == 1 and err.endswith(": a read failed at byte 1030: Input/output error\n"),
              "%s: exit %d: %s" % (command[0], code, err))
    # info reads only the header; --check reads every byte.
    code, err = run_with_fault(ctx, "read-error@9000", "info", path)
    check(code == 0, err)
    code, err = run_with_fault(ctx, "read-error@9000", "info", "--check", path)
    check(code == 1 and "a read failed at byte 9000" in err, err)
    # A batch: the read error fails its input, with no status and no output.
    os.makedirs(ctx.path("in"))
    shutil.copyfile(ctx.sample("rgb.sct"), ctx.path("in/a.sct"))
    code, err = run_with_fault(ctx, "read-error@3000", "decode", "-o", ctx.path("out"), "-f",
                               "png", "--report", ctx.path("r.jsonl"), ctx.path("in/a.sct"))
    with open(ctx.path("r.jsonl")) as f:
        line = json.loads(f.read())
    check(code == 1 and line["ok"] is False and "status" not in line and line["output"] is None,
          "%d %s" % (code, line))
    check(not os.path.exists(ctx.path("out/a.png")), "a batch wrote an output of a failed read")
    # A file that holds its bytes is read through, also from standard input within its budget.
    with open(ctx.sample("rgb.sct"), "rb") as f:
        result = subprocess.run([ctx.sctool, "info", "--check", "--max-memory", str(len(sample)),
                                 "-"], stdin=f, capture_output=True, timeout=60)
    check(result.returncode == 0, result.stderr)
    with open(ctx.sample("rgb.sct"), "rb") as f:
        result = subprocess.run([ctx.sctool, "info", "--max-memory", str(len(sample) - 1), "-"],
                                stdin=f, capture_output=True, timeout=60)
    check(result.returncode == 1 and b"more than" in result.stderr, result.stderr)


def case_names_are_bytes(ctx):
    work = ctx.work.encode()
    latin = os.path.join(work, b"\xdcber.sct")
    with open(latin, "wb") as f:
        f.write(sample_bytes(ctx, "rgb.sct"))
    ctx.run("info", latin.decode("utf-8", "surrogateescape"))
    out = os.path.join(work, b"caf\xe9.ppm")
    ctx.run("decode", latin.decode("utf-8", "surrogateescape"),
            out.decode("utf-8", "surrogateescape"))
    check(os.path.exists(out), "decode wrote another name: %s" % os.listdir(work))
    # Relative, so the title is the name as given.
    result = subprocess.run([ctx.sctool, "encode", ctx.sample("sample.png"), b"out\xe9.sct"],
                            cwd=work, capture_output=True, timeout=60)
    check(result.returncode == 0, result.stderr)
    with open(os.path.join(work, b"out\xe9.sct"), "rb") as f:
        check(f.read()[:80] == b"out\xe9.sct" + bytes(72), "the title's bytes")


def case_standard_streams(ctx):
    sample = ctx.sample("rgb.sct")
    expected = ppm_of(ctx, "rgb.sct")
    with open(sample, "rb") as f:
        result = subprocess.run([ctx.sctool, "decode", "-", ctx.path("in.ppm")], stdin=f,
                                capture_output=True, timeout=60)
    check(result.returncode == 0, result.stderr)
    with open(ctx.path("in.ppm"), "rb") as f:
        check(f.read() == expected, "decode from standard input")
    result = subprocess.run([ctx.sctool, "decode", sample, "-", "-f", "ppm"],
                            capture_output=True, timeout=60)
    check(result.returncode == 0 and result.stdout == expected, "decode to standard output")
    ctx.run("decode", sample, "-", expect=2)
    # Image bytes are not written to a terminal.
    master, slave = pty.openpty()
    code = subprocess.run([ctx.sctool, "decode", sample, "-", "-f", "ppm"], stdout=slave,
                          stderr=subprocess.DEVNULL, timeout=60).returncode
    os.close(slave)
    os.close(master)
    check(code == 2, "decode to a terminal: exit %d" % code)

    png = ctx.sample("sample.png")
    ctx.run("encode", png, ctx.path("file.sct"))
    with open(png, "rb") as f:
        result = subprocess.run([ctx.sctool, "encode", "-", ctx.path("piped.sct")], stdin=f,
                                capture_output=True, timeout=60)
    check(result.returncode == 0, result.stderr)
    with open(ctx.path("file.sct"), "rb") as f, open(ctx.path("piped.sct"), "rb") as g:
        check(f.read()[80:] == g.read()[80:], "encode from standard input")
    result = subprocess.run([ctx.sctool, "encode", png, "-"], capture_output=True, timeout=60)
    check(result.returncode == 0, result.stderr)
    with open(ctx.path("file.sct"), "rb") as f:
        check(result.stdout[80:] == f.read()[80:] and result.stdout[:2] == b"-\0",
              "encode to standard output")


def case_what_a_careful_tool_tells(ctx):
    for command in ("info", "decode", "encode"):
        out, _ = ctx.run(command, "--help")
        check(out.startswith("Usage: sctool " + command), out)
        check("--quiet" in out, out)
    # Options in any order before the files.
    sample = ctx.sample("grey.sct")
    ctx.run("decode", "--partial", "-f", "pgm", sample, ctx.path("a.pgm"))
    ctx.run("decode", "-f", "pgm", "--partial", sample, ctx.path("b.pgm"))
    # Notes, and -q.
    rgba = ctx.write("rgba.pam", b"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\n"
                                 b"TUPLTYPE RGB_ALPHA\nENDHDR\n" + bytes(8))
    _, err = ctx.run("encode", rgba, ctx.path("rgba.sct"))
    check("alpha channel is dropped" in err and "pad byte" not in err, err)
    _, err = ctx.run("encode", "-q", rgba, ctx.path("rgba.sct"))
    check(err == "", err)
    odd = ctx.write("odd.ppm", b"P6\n3 1\n255\n" + bytes(9))
    _, err = ctx.run("encode", odd, ctx.path("odd.sct"))
    check("no pad bytes" in err, err)
    # The PNG gets the title.
    ctx.run("decode", ctx.sample("rgb.sct"), ctx.path("titled.png"))
    with open(ctx.path("titled.png"), "rb") as f:
        check(b"tEXtTitle\0colour bars 64 x 48" in f.read(), "no Title chunk")


def case_png_levels_and_input_memory(ctx):
    # Every level writes the same pixels; 0 stores them.
    sample = ctx.sample("rgb.sct")
    expected = flat(sct.image_rows(sample_bytes(ctx, "rgb.sct")), 3)
    sizes = {}
    for level in range(10):
        out = ctx.path("level%d.png" % level)
        ctx.run("decode", "--png-level", str(level), sample, out)
        with open(out, "rb") as f:
            data = f.read()
        check(read_png(data)[3] == expected, "level %d: pixels differ" % level)
        sizes[level] = len(data)
    check(sizes[0] > len(expected) and sizes[9] < sizes[0], "sizes: %s" % sizes)
    for bad in ("10", "-1", "fast"):
        ctx.run("decode", "--png-level", bad, sample, ctx.path("bad.png"), expect=2)

    # An interlaced PNG is decoded whole: its memory is bounded, and --max-memory raises it.
    interlaced = os.path.join(ctx.source, "fuzz", "corpus", "fuzz_image", "rgb-interlaced-9x9.png")
    _, err = ctx.run("encode", "--max-memory", "100", interlaced, ctx.path("i.sct"), expect=1)
    check("interlaced" in err and "100 bytes" in err, err)
    ctx.run("encode", interlaced, ctx.path("i.sct"))
    ctx.run("encode", "--max-memory", "1K", interlaced, ctx.path("i.sct"))
