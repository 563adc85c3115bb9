import json
import os
import shutil
import subprocess
import sys

from conftest import SOURCE, run


def report(text, out):
    """Report lines by file, their timings left out and outputs relative to `out`."""
    lines = {}
    for line in text.splitlines():
        entry = json.loads(line)
        entry.pop("seconds")
        if entry["output"]:
            entry["output"] = os.path.relpath(entry["output"], out)
        lines[entry["file"]] = entry
    return lines


def test_a_tree_on_two_local_workers_as_sctool_converts_it(sctool, tmp_path):
    tree = tmp_path / "tree"
    (tree / "sub" / "deeper").mkdir(parents=True)
    shutil.copy(SOURCE / "samples" / "grey.sct", tree / "grey.sct")
    shutil.copy(SOURCE / "samples" / "cmyk.sct", tree / "sub" / "cmyk.sct")
    shutil.copy(SOURCE / "samples" / "rgb-odd-padded.sct", tree / "sub" / "deeper" / "odd.ct")
    shutil.copy(SOURCE / "samples" / "rgb.sct", tree / "sub" / "scan-without-extension")
    (tree / "sub" / "notes.txt").write_text("not an image\n")
    (tree / "cut.sct").write_bytes((SOURCE / "samples" / "rgb.sct").read_bytes()[:1500])

    expected = run(sctool, "decode", "-r", "-f", "png", "-o", tmp_path / "by-sctool",
                   "--report", "-", tree, check=False)
    done = subprocess.run(
        [sys.executable, SOURCE / "examples" / "python" / "convert_archive.py", "--workers", "2",
         "--sctool", sctool, "-f", "png", "-o", tmp_path / "by-dask", "--report", "-", tree],
        capture_output=True, text=True, env=dict(os.environ))
    assert (done.returncode, expected.returncode) == (1, 1), done.stderr
    assert report(done.stdout, tmp_path / "by-dask") == \
        report(expected.stdout.decode(), tmp_path / "by-sctool")
    assert "sctool: " + str(tree / "cut.sct") + ": the header is cut short" in done.stderr
    assert done.stderr.rstrip().endswith(": 4 converted, 1 skipped, 1 failed")
    made = sorted(p.relative_to(tmp_path / "by-sctool")
                  for p in (tmp_path / "by-sctool").rglob("*") if p.is_file())
    assert len(made) == 4
    for name in made:
        assert (tmp_path / "by-dask" / name).read_bytes() == \
            (tmp_path / "by-sctool" / name).read_bytes(), name
