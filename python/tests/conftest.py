import os
import pathlib
import subprocess
import sys

import numpy
import pytest

SOURCE = pathlib.Path(os.environ.get("SCT_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
sys.path.insert(0, str(SOURCE / "scripts"))
SAMPLES = sorted((SOURCE / "samples").glob("*.sct"))


@pytest.fixture(scope="session")
def sctool():
    path = os.environ.get("SCTOOL")
    if not path:
        pytest.fail("SCTOOL names the sctool the package is checked against")
    return path


def run(*arguments, check=True):
    done = subprocess.run([str(a) for a in arguments], capture_output=True)
    if check and done.returncode != 0:
        raise AssertionError(done.stderr.decode(errors="replace"))
    return done


def read_netpbm(path):
    """A PGM, PPM or PAM file's samples, shaped as tessarine_sct.read shapes them."""
    data = pathlib.Path(path).read_bytes()
    if data.startswith(b"P7"):
        end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
        fields = dict(line.split(b" ", 1) for line in data[3:end - 7].splitlines() if b" " in line)
        width, height, depth = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH"))
        return numpy.frombuffer(data[end:], numpy.uint8).reshape(height, width, depth)
    magic, width, height, _, pixels = data.split(maxsplit=4)
    shape = (int(height), int(width)) + ((3,) if magic == b"P6" else ())
    return numpy.frombuffer(pixels, numpy.uint8).reshape(shape)
