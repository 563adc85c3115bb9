import io

import numpy
import pytest
from PIL import Image

import tessarine_sct
import tessarine_sct.pillow  # noqa: F401 - registers the format
from conftest import SOURCE

CASES = [("grey.sct", "L"), ("rgb.sct", "RGB"), ("cmyk.sct", "CMYK"), ("cmyk-odd-padded.sct", "CMYK")]


@pytest.mark.parametrize("name, mode", CASES)
def test_open_knows_the_image_before_its_pixels(name, mode):
    path = SOURCE / "samples" / name
    listing = tessarine_sct.info(path)
    for source in (str(path), io.BytesIO(path.read_bytes())):
        with Image.open(source) as image:
            assert (image.format, image.mode, image.size) == ("SCT", mode,
                                                              (listing["width"], listing["height"]))
            assert image.info["dpi"] == (listing["xDpi"], listing["yDpi"])
            assert image.info["title"] == listing["title"]
            numpy.testing.assert_array_equal(numpy.asarray(image), tessarine_sct.read(path))


@pytest.mark.parametrize("name, mode", CASES)
def test_save_round_trips(tmp_path, name, mode):
    with Image.open(SOURCE / "samples" / name) as image:
        image.save(tmp_path / "out.sct", title="saved", dpi=(300, 200))
        expected = numpy.asarray(image)
    numpy.testing.assert_array_equal(tessarine_sct.read(tmp_path / "out.sct"), expected)
    listing = tessarine_sct.info(tmp_path / "out.sct")
    assert (listing["title"], round(listing["xDpi"]), round(listing["yDpi"])) == ("saved", 300, 200)


def test_a_thumbnail_through_pillow(tmp_path):
    with Image.open(SOURCE / "samples" / "rgb.sct") as image:
        image.thumbnail((16, 16))
        assert image.size == (16, 12)
        image.save(tmp_path / "thumb.png")
    with Image.open(tmp_path / "thumb.png") as thumb:
        assert thumb.format == "PNG" and thumb.size == (16, 12)


def test_other_files_are_left_to_other_plugins(tmp_path):
    Image.new("RGB", (3, 2), (1, 2, 3)).save(tmp_path / "a.png")
    with Image.open(tmp_path / "a.png") as image:
        assert image.format == "PNG"
    (tmp_path / "bad.sct").write_bytes(b"not an image at all" * 10)
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(tmp_path / "bad.sct")
    with pytest.raises(OSError, match="cannot write mode"):
        Image.new("RGBA", (2, 2)).save(tmp_path / "x.sct")
