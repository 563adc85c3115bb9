"""Registers SCT with Pillow: ``import tessarine_sct.pillow``, then ``PIL.Image.open`` reads
SCT files as L, RGB or CMYK (ink amounts, as Pillow keeps CMYK) and ``Image.save`` writes them."""

import numpy
from PIL import Image, ImageFile

import tessarine_sct

FORMAT = "SCT"
_MODES = {1: "L", 3: "RGB", 4: "CMYK"}


class SctImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "SCT raster image"

    def _open(self):
        # The codec probes the file; anything it refuses is not ours.
        source = self.filename if isinstance(self.filename, str) and self.filename else None
        if source is None:
            self.fp.seek(0)
            source = self.fp.read()
        try:
            self._sct = tessarine_sct.open(source)
        except tessarine_sct.SctError as error:
            raise SyntaxError(str(error)) from None
        shape = self._sct.shape
        channels = shape[2] if len(shape) == 3 else 1
        if channels not in _MODES:
            raise SyntaxError(f"an SCT image of {channels} channels")
        self._size = (shape[1], shape[0])
        # Pillow 10 made mode a property over _mode.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = _MODES[channels]
        else:
            self.mode = _MODES[channels]
        listing = self._sct.info
        if listing.get("xDpi") and listing.get("yDpi"):
            self.info["dpi"] = (listing["xDpi"], listing["yDpi"])
        if listing.get("title"):
            self.info["title"] = listing["title"]
        self.tile = []

    def load(self):
        if getattr(self, "_sct", None) is not None:
            array = self._sct.read()
            self._sct.close()
            self._sct = None
            self.im = Image.frombuffer(self.mode, self.size, numpy.ascontiguousarray(array),
                                       "raw", self.mode, 0, 1).im
        return Image.Image.load(self)


def _save(image, fp, filename):
    if image.mode not in ("L", "RGB", "CMYK"):
        raise OSError(f"cannot write mode {image.mode} as SCT")
    tessarine_sct.write(fp, numpy.asarray(image), title=image.encoderinfo.get("title"),
                        dpi=image.encoderinfo.get("dpi", image.info.get("dpi")))


Image.register_open(FORMAT, SctImageFile)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".sct")
Image.register_mime(FORMAT, "image/x-sct")
