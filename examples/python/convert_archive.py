#!/usr/bin/python3
"""Converts a tree of SCT files on a Dask cluster, one task per file, with the outputs and the
JSON report lines of ``sctool decode -r -o``.

    /usr/bin/python3 convert_archive.py -o OUT -f FORMAT [--report FILE] [--scheduler ADDRESS]
                                        [--workers N] [--sctool PATH] SRC...

Without --scheduler a LocalCluster of --workers processes is started. Each task runs sctool on
its worker, so the output rules (names, layout kept under OUT, refusals) and the report lines
are sctool's own; the walk is here, and a file that is neither SCT nor named as one is skipped
as sctool's walk skips it, the codec deciding what is SCT. Exit status 0, or 1 if a file failed.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys

import dask.distributed

import tessarine_sct


SUMMARY = re.compile(r"^sctool: \d+ converted, \d+ skipped, \d+ failed$")


def walk(sources):
    """(file, output directory relative to OUT) for every file under the sources."""
    for source in sources:
        if not os.path.isdir(source):
            yield source, ""
            continue
        for folder, folders, files in os.walk(source):
            # As sctool's walk: symbolic links are passed over.
            folders[:] = sorted(d for d in folders if not os.path.islink(os.path.join(folder, d)))
            for name in sorted(files):
                path = os.path.join(folder, name)
                if not os.path.islink(path):
                    yield path, os.path.relpath(folder, source)


def skip_line(path):
    """sctool's report line for a file its walk skips."""
    return ('{"file": ' + json.dumps(path, ensure_ascii=False) + ', "output": null, "ok": true, '
            '"reason": "not-sct", "message": "skipped: not an SCT file", "seconds": 0.000, '
            '"bytes": 0, "skipped": true, "partial": false}')


def convert(path, folder, output, fmt, sctool):
    """One file: its report line and whether it failed. Runs on a worker."""
    if os.path.splitext(path)[1].lower() not in (".sct", ".ct"):
        try:
            tessarine_sct.info(path)
        except tessarine_sct.SctError as error:
            if error.reason == "bad-format":
                return skip_line(path), False, True, [f"sctool: {path}: note: skipped: not an SCT file"]
        except OSError:
            pass  # sctool reports it
    done = subprocess.run(
        [sctool, "decode", "-j", "1", "-f", fmt, "--report", "-",
         "-o", os.path.normpath(os.path.join(output, folder)), path],
        capture_output=True, text=True, errors="surrogateescape")
    # Its notes and warnings, without the summary of a run of one file.
    said = [line for line in done.stderr.splitlines() if not SUMMARY.match(line)]
    return done.stdout.rstrip("\n"), done.returncode != 0, False, said


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sources", nargs="+", metavar="SRC")
    parser.add_argument("-o", "--output", required=True, metavar="OUT")
    parser.add_argument("-f", "--format", required=True)
    parser.add_argument("--report", metavar="FILE", help="JSON lines, - for standard output")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), metavar="N")
    parser.add_argument("--sctool", default=os.environ.get("SCTOOL") or shutil.which("sctool"))
    arguments = parser.parse_args()
    if not arguments.sctool:
        parser.error("no sctool on PATH: name it with --sctool")
    sctool = os.path.abspath(arguments.sctool) if os.sep in arguments.sctool else arguments.sctool

    if arguments.scheduler:
        client = dask.distributed.Client(arguments.scheduler)
    else:
        cluster = dask.distributed.LocalCluster(n_workers=arguments.workers, threads_per_worker=1,
                                                processes=True, dashboard_address=None)
        client = dask.distributed.Client(cluster)
    report = None
    if arguments.report == "-":
        report = sys.stdout
    elif arguments.report:
        report = open(arguments.report, "w", encoding="utf-8", errors="surrogateescape")
    counts = {"converted": 0, "skipped": 0, "failed": 0}
    try:
        futures = [client.submit(convert, path, folder, arguments.output, arguments.format,
                                 sctool, pure=False)
                   for path, folder in walk(arguments.sources)]
        for future in dask.distributed.as_completed(futures):
            line, failed, skipped, said = future.result()
            for message in said:
                print(message, file=sys.stderr)
            counts["failed" if failed else "skipped" if skipped else "converted"] += 1
            if report is not None:
                print(line, file=report, flush=True)
    finally:
        if report not in (None, sys.stdout):
            report.close()
        client.close()
    print(f"convert_archive: {counts['converted']} converted, {counts['skipped']} skipped, "
          f"{counts['failed']} failed", file=sys.stderr)
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
