import concurrent.futures
import io
import json
import os
import stat
import pathlib
import warnings

import numpy
import pytest

import sctbytes
import tessarine_sct
from conftest import SAMPLES, SOURCE, read_netpbm, run


@pytest.mark.parametrize("sample", SAMPLES, ids=lambda p: p.name)
def test_info_is_sctools(sctool, sample):
    expected = json.loads(run(sctool, "info", "--json", sample).stdout)
    assert tessarine_sct.info(str(sample)) == expected
    # From bytes or a stream, the same but for the name.
    for source in (sample.read_bytes(), io.BytesIO(sample.read_bytes())):
        listing = tessarine_sct.info(source)
        assert listing.pop("file") == "-"
        assert listing == {k: v for k, v in expected.items() if k != "file"}


def decoded(sctool, tmp_path, source, mode, *options):
    """What sctool decode writes of `source`, as read gives it in `mode`."""
    grey = tessarine_sct.info(str(source))["separations"] == 1
    if mode == "rgb":
        out, extra = tmp_path / "out.ppm", ()
    elif tessarine_sct.info(str(source))["separations"] == 4:
        out, extra = tmp_path / "out.pam", ("--cmyk",)
    else:
        out, extra = tmp_path / ("out.pgm" if grey else "out.ppm"), ()
    run(sctool, "decode", "-q", *extra, *options, source, out)
    return read_netpbm(out)


@pytest.mark.parametrize("mode", ["native", "rgb"])
@pytest.mark.parametrize("sample", SAMPLES, ids=lambda p: p.name)
def test_read_is_sctool_decode(sctool, tmp_path, sample, mode):
    expected = decoded(sctool, tmp_path, sample, mode)
    array = tessarine_sct.read(sample, mode=mode)
    assert array.dtype == numpy.uint8 and array.flags.c_contiguous
    numpy.testing.assert_array_equal(array, expected)
    numpy.testing.assert_array_equal(tessarine_sct.read(sample.read_bytes(), mode=mode), expected)
    with tessarine_sct.open(sample) as file:
        assert file.shape == tessarine_sct.read(sample).shape
        rows = list(file.rows(mode=mode))
    numpy.testing.assert_array_equal(numpy.stack(rows), expected)


def test_read_with_info_and_profiles(sctool, tmp_path):
    cmyk = SOURCE / "samples" / "cmyk.sct"
    array, listing = tessarine_sct.read(cmyk, mode="rgb", with_info=True)
    assert listing == tessarine_sct.info(cmyk)
    uncalibrated = tessarine_sct.read(cmyk, mode="rgb", cmyk_profile="none")
    numpy.testing.assert_array_equal(
        uncalibrated, decoded(sctool, tmp_path, cmyk, "rgb", "--cmyk-profile", "none"))
    assert not numpy.array_equal(array, uncalibrated)
    with pytest.raises(tessarine_sct.SctError, match="cannot be used as a CMYK profile"):
        tessarine_sct.read(cmyk, mode="rgb", cmyk_profile=str(cmyk))


def grey_file(lines, pixels, present=None, extra=b"", pad=0):
    data = sctbytes.data_area(1, lines, pixels, pad=pad)
    if present is not None:
        data = data[:present]
    return bytes(sctbytes.header(1, lines, pixels) + data + extra)


# Damaged files: each refused as sctool decode refuses it, and read as it reads it when asked.
DAMAGED = [
    ("not-sct", b"GIF89a" + bytes(200), None),
    ("header-cut", grey_file(2, 3)[:1500], None),
    ("empty", grey_file(0, 3), None),
    ("lines-missing", grey_file(4, 6, present=13), {"partial": True}),
    ("ambiguous", grey_file(2, 3, extra=bytes(4)), {"layout": "padded"}),
    ("ambiguous-unpadded", grey_file(2, 3, extra=bytes(4)), {"layout": "unpadded"}),
    ("ambiguous-partial", grey_file(2, 3, extra=bytes(4)), {"partial": True}),
]


@pytest.mark.parametrize("name, data, reading", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_refused_as_sctool_refuses(sctool, tmp_path, name, data, reading):
    path = tmp_path / f"{name}.sct"
    path.write_bytes(data)
    refused = run(sctool, "decode", path, tmp_path / "out.pgm", check=False)
    assert refused.returncode == 1
    with pytest.raises(tessarine_sct.SctError) as caught:
        tessarine_sct.read(str(path))
    error = caught.value
    assert isinstance(error, ValueError) and error.path == str(path)
    assert refused.stderr.decode().splitlines()[0] == f"sctool: {error}"
    if error.status is not None:
        assert error.status_name in refused.stderr.decode() and error.status < 0
    if reading is None:
        return
    options = [f"--{k}" if v is True else f"--{k}={v}" for k, v in reading.items()]
    expected = run(sctool, "decode", *options, path, tmp_path / "out.pgm")
    with warnings.catch_warnings(record=True) as caught_warnings:
        warnings.simplefilter("always")
        array = tessarine_sct.read(str(path), **reading)
    numpy.testing.assert_array_equal(array, read_netpbm(tmp_path / "out.pgm"))
    # sctool's warnings, word for word but for its "warning: ".
    said = [f"sctool: {w.message}" for w in caught_warnings if w.category is tessarine_sct.SctWarning]
    assert said == [line.replace(": warning: ", ": ", 1)
                    for line in expected.stderr.decode().splitlines() if ": warning: " in line]


def test_fuzz_corpora_do_not_crash():
    files = [p for p in (SOURCE / "fuzz").glob("*/*/*") if p.is_file()]
    assert files
    for path in files:
        for options in ({}, {"partial": True}, {"layout": "padded"}, {"mode": "rgb"}):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    array = tessarine_sct.read(path.read_bytes(), **options)
                except tessarine_sct.SctError:
                    continue
            assert array.dtype == numpy.uint8


def test_threads_read_as_serial_reads():
    sources = SAMPLES * 6
    serial = [tessarine_sct.read(p, mode=m) for p in sources for m in ("native", "rgb")]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        threaded = list(pool.map(lambda job: tessarine_sct.read(job[0], mode=job[1]),
                                 [(p, m) for p in sources for m in ("native", "rgb")]))
    for one, other in zip(serial, threaded):
        numpy.testing.assert_array_equal(one, other)


def test_open_and_missing_files(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        tessarine_sct.read(tmp_path / "missing.sct")
    assert caught.value.filename == str(tmp_path / "missing.sct")
    with pytest.raises(IsADirectoryError):
        tessarine_sct.info(str(tmp_path))
    # Names are bytes: one that is not UTF-8 arrives surrogate-escaped and gives them back.
    name = os.fsdecode(bytes(tmp_path) + b"/\xff\xfe.sct")
    pathlib.Path(name).write_bytes((SOURCE / "samples" / "grey.sct").read_bytes())
    assert tessarine_sct.info(name)["file"] == name
    numpy.testing.assert_array_equal(tessarine_sct.read(name),
                                     tessarine_sct.read(SOURCE / "samples" / "grey.sct"))
    pathlib.Path(name).write_bytes(grey_file(0, 3))
    with pytest.raises(tessarine_sct.SctError) as refused:
        tessarine_sct.read(name)
    assert os.fsencode(refused.value.path).endswith(b"\xff\xfe.sct")


def test_rows_stopped_early_end_the_load():
    with tessarine_sct.open(SOURCE / "samples" / "rgb.sct") as file:
        rows = file.rows()
        first = next(rows)
        assert first.shape == (64, 3)
        rows.close()
        numpy.testing.assert_array_equal(next(file.rows()), first)


ROUND_TRIPS = [
    ("grey 1x1", numpy.array([[7]], numpy.uint8), None, None),
    ("rgb odd width", numpy.arange(5 * 3 * 3, dtype=numpy.uint8).reshape(5, 3, 3), "bars", 300),
    ("cmyk inks", numpy.arange(2 * 7 * 4, dtype=numpy.uint8).reshape(2, 7, 4) * 3, b"\xe9t\xe9",
     (150, 72)),
]


@pytest.mark.parametrize("name, array, title, dpi", ROUND_TRIPS, ids=[c[0] for c in ROUND_TRIPS])
def test_write_round_trips(sctool, tmp_path, name, array, title, dpi):
    path = tmp_path / "out.sct"
    tessarine_sct.write(path, array, title=title, dpi=dpi)
    numpy.testing.assert_array_equal(tessarine_sct.read(path), array)
    listing = json.loads(run(sctool, "info", "--json", path).stdout)
    assert listing["separations"] == (1 if array.ndim == 2 else array.shape[2])
    if title is not None:
        raw = title.encode() if isinstance(title, str) else title
        assert listing["title"] == raw.decode("utf-8", "replace") or listing["title"]
    if dpi is not None:
        x, y = dpi if isinstance(dpi, tuple) else (dpi, dpi)
        assert (round(listing["xDpi"]), round(listing["yDpi"])) == (x, y)
    stream = io.BytesIO()
    tessarine_sct.write(stream, array, title=title, dpi=dpi)
    assert stream.getvalue() == path.read_bytes()


def test_write_failure_leaves_the_file(tmp_path):
    path = tmp_path / "kept.sct"
    path.write_bytes(b"kept")
    for array, kwargs, error in [
        (numpy.zeros((2, 2), numpy.uint8), {"title": "x" * 81}, tessarine_sct.SctError),
        (numpy.zeros((2, 2, 2), numpy.uint8), {}, ValueError),
        (numpy.zeros((2, 2), numpy.uint16), {}, TypeError),
    ]:
        with pytest.raises(error):
            tessarine_sct.write(path, array, **kwargs)
        assert path.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.sct"]


def test_write_keeps_what_a_path_names(tmp_path):
    # A FIFO is written as it is, not replaced by a file; a link is written through.
    import threading

    array = numpy.arange(12, dtype=numpy.uint8).reshape(3, 4)
    expected = tmp_path / "plain.sct"
    tessarine_sct.write(expected, array)
    fifo = tmp_path / "pipe.sct"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
    reader.start()
    tessarine_sct.write(fifo, array)
    reader.join(timeout=30)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and got == [expected.read_bytes()]
    target = tmp_path / "target.sct"
    target.write_bytes(b"old")
    link = tmp_path / "link.sct"
    link.symlink_to(target.name)
    tessarine_sct.write(link, array)
    assert link.is_symlink() and target.read_bytes() == expected.read_bytes()
    dangling = tmp_path / "dangling.sct"
    dangling.symlink_to("nowhere.sct")
    with pytest.raises(FileNotFoundError):
        tessarine_sct.write(dangling, array)
    assert not (tmp_path / "nowhere.sct").exists()


@pytest.mark.parametrize("options", [[], ["--partial"]], ids=["plain", "partial"])
def test_an_image_past_the_hosts_limits_fails_as_in_sctool(sctool, tmp_path, options):
    path = tmp_path / "huge.sct"
    path.write_bytes(bytes(sctbytes.header(3, 1000000, 1000000)) + bytes(64))
    refused = run(sctool, "decode", *options, path, tmp_path / "out.ppm", check=False)
    assert refused.returncode == 1
    with pytest.raises(tessarine_sct.SctError) as caught:
        tessarine_sct.read(path, partial=bool(options))
    assert refused.stderr.decode().splitlines()[0] == f"sctool: {caught.value}"
    assert "host" in str(caught.value)
