"""SCT raster images as numpy arrays, read and written by the Tessarine SCT codec.

Arrays are uint8: (H, W) grey levels, (H, W, 3) red, green, blue, and (H, W, 4) cyan,
magenta, yellow and black ink amounts (0 is no ink, 255 full ink).
"""

import errno
import io
import json
import os
import stat
import tempfile
import warnings

from . import _sct

__all__ = ["SctError", "SctWarning", "SctFile", "info", "read", "write", "open"]


class SctError(ValueError):
    """A file the codec refuses or fails on, in sctool's words.

    ``status`` and ``status_name`` are the codec's status when it gave one (else None),
    ``path`` the file as given (None for bytes), ``reason`` sctool's reason word and
    ``message`` what sctool prints after the file's name.
    """

    def __init__(self, message, status=None, status_name=None, path=None, reason=None):
        self.message = message
        self.status = status
        self.status_name = status_name
        self.path = path
        self.reason = reason
        super().__init__(f"{os.fsdecode(path)}: {message}" if path is not None else message)


class SctWarning(UserWarning):
    """What a reading leaves out or fills in: lines a damaged file lacks, stray bytes."""


_LAYOUTS = {None: None, "unpadded": 0, "padded": 1}
_MODES = ("native", "rgb")
_checked_profiles = {}


def _profile(cmyk_profile):
    """The path of the CMYK profile, "" for the uncalibrated formula."""
    if cmyk_profile == "none":
        return ""
    default = cmyk_profile == "default"
    path = _sct.DEFAULT_CMYK_PROFILE if default else os.fsdecode(cmyk_profile)
    if path not in _checked_profiles:
        _checked_profiles[path] = _sct.check_cmyk_profile(os.fsencode(path))
    error = _checked_profiles[path]
    if error is None:
        return path
    if not default:
        raise SctError("cannot be used as a CMYK profile: " + error, path=cmyk_profile)
    warnings.warn(SctWarning(
        f"{path}: the default CMYK profile cannot be used ({error}): CMYK is converted by the "
        "uncalibrated formula"), stacklevel=3)
    return ""


def _file(src):
    """The probed file of a path, a binary file object or a file's bytes."""
    if isinstance(src, (bytes, bytearray, memoryview)):
        return _sct.File(None, memoryview(src).cast("B"), b"-", None), None
    if isinstance(src, (str, os.PathLike)):
        path = os.fspath(src)
        name = os.fsencode(path)
        if isinstance(path, bytes):
            raise TypeError("a path is str or os.PathLike; bytes hold a whole file")
        file = _sct.File(name, None, name, path)
        if file.open_error:
            raise OSError(file.open_error, os.strerror(file.open_error), path)
        return file, path
    if hasattr(src, "read"):
        data = src.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("a file object given to tessarine_sct must be opened in binary mode")
        name = getattr(src, "name", None)
        path = name if isinstance(name, str) else None
        return _sct.File(None, data, os.fsencode(path) if path else b"-", path), path
    raise TypeError(f"cannot read an SCT file from {type(src).__name__}")


def _info(file, cmyk_profile):
    file.check()
    profile = _profile(cmyk_profile) if cmyk_profile != "none" else ""
    text = file.info_json(profile or "none").decode("utf-8", "surrogateescape")
    listing = json.loads(text)
    if listing.get("separations") != 4:
        listing.pop("cmykProfile", None)
    return listing


def _check(mode, layout):
    if mode not in _MODES:
        raise ValueError(f"mode is 'native' or 'rgb', not {mode!r}")
    if layout not in _LAYOUTS:
        raise ValueError(f"layout is None, 'unpadded' or 'padded', not {layout!r}")
    return _LAYOUTS[layout]


def _warn(path, messages):
    for message in messages:
        text = message.decode("utf-8", "surrogateescape")
        warnings.warn(SctWarning(f"{os.fsdecode(path)}: {text}" if path else text), stacklevel=3)


def info(src, *, cmyk_profile="default"):
    """What ``sctool info --json`` reports of the file, as a dict."""
    file, _ = _file(src)
    return _info(file, cmyk_profile)


def read(src, *, mode="native", cmyk_profile="default", partial=False, layout=None,
         with_info=False):
    """The image as a uint8 array; with ``with_info``, ``(array, info)``.

    ``mode="rgb"`` converts CMYK to sRGB through ``cmyk_profile`` (a path, "default" or "none"
    for the uncalibrated formula) and gives grey as RGB too. A damaged file is refused as
    ``sctool decode`` refuses it, and read with ``partial=True`` or ``layout=``.
    """
    chosen = _check(mode, layout)
    file, path = _file(src)
    profile = _profile(cmyk_profile) if mode == "rgb" else ""
    array, messages = file.read(mode, profile, bool(partial), chosen)
    _warn(path, messages)
    if with_info:
        return array, _info(file, cmyk_profile)
    return array


class SctFile:
    """An SCT file opened for reading, as a context manager: ``.info``, ``.shape``, ``.rows()``."""

    def __init__(self, src, *, cmyk_profile="default"):
        self._file, self.path = _file(src)
        self._profile = cmyk_profile
        self.info = _info(self._file, cmyk_profile)
        self._rows = []

    @property
    def shape(self):
        """The shape ``read`` gives in native mode."""
        return self._file.shape("native")

    def read(self, *, mode="native", partial=False, layout=None):
        chosen = _check(mode, layout)
        profile = _profile(self._profile) if mode == "rgb" else ""
        array, messages = self._file.read(mode, profile, bool(partial), chosen)
        _warn(self.path, messages)
        return array

    def rows(self, *, mode="native", partial=False, layout=None):
        """Yields the image one row at a time, (W,) or (W, C), in memory one row wide."""
        chosen = _check(mode, layout)
        profile = _profile(self._profile) if mode == "rgb" else ""
        rows = _sct.Rows(self._file, mode, profile, bool(partial), chosen)
        self._rows.append(rows)
        try:
            while (row := rows.next()) is not None:
                yield row
            _warn(self.path, rows.warnings)
        finally:
            rows.close()
            self._rows.remove(rows)

    def close(self):
        for rows in self._rows:
            rows.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def open(src, *, cmyk_profile="default"):  # noqa: A001 - the package's open, as Pillow's
    """Opens an SCT file: probed now, its rows read when asked for."""
    return SctFile(src, cmyk_profile=cmyk_profile)


def _dpi(dpi):
    if dpi is None:
        return 0.0, 0.0
    if isinstance(dpi, (tuple, list)):
        x, y = dpi
        return float(x), float(y)
    return float(dpi), float(dpi)


def write(dst, array, *, title=None, dpi=None):
    """Writes ``array`` as an SCT file: (H, W) one separation, (H, W, 3) RGB, (H, W, 4) CMYK inks.

    ``title`` is str (as UTF-8) or bytes, up to 80 bytes; ``dpi`` a number or (x, y). A path is
    replaced only once the whole file is written.
    """
    import numpy

    array = numpy.asarray(array)
    if array.dtype != numpy.uint8:
        raise TypeError(f"write takes uint8 samples, not {array.dtype}")
    if isinstance(title, str):
        title = title.encode("utf-8", "surrogateescape")
    x, y = _dpi(dpi)
    data = _sct.encode(array, title or b"", x, y)
    if isinstance(dst, (str, os.PathLike)):
        path = os.fspath(dst)
        if isinstance(path, bytes):
            raise TypeError("a path is str or os.PathLike")
        # As sctool writes: a device or a FIFO is written as it is, never replaced by a file;
        # a symbolic link is written through, to the file it names.
        try:
            existing = os.stat(path)
        except FileNotFoundError:
            if os.path.islink(path):
                raise FileNotFoundError(
                    errno.ENOENT, "it is a symbolic link to a file that does not exist", path
                ) from None
            existing = None
        if existing is not None and stat.S_ISDIR(existing.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            with io.FileIO(path, "wb") as out:
                out.write(data)
            return
        path = os.path.realpath(path)
        folder = os.path.dirname(path) or "."
        fd, temporary = tempfile.mkstemp(prefix=".sct-", dir=folder)
        try:
            with io.FileIO(fd, "wb") as out:
                out.write(data)
            if os.path.exists(path):
                os.chmod(temporary, os.stat(path).st_mode & 0o7777)
            else:
                mask = os.umask(0)
                os.umask(mask)
                os.chmod(temporary, 0o666 & ~mask)
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise
        return
    if hasattr(dst, "write"):
        dst.write(data)
        return
    raise TypeError(f"cannot write an SCT file to {type(dst).__name__}")
