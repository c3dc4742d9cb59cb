"""Images in the user's terms: files of every format read by content, 16-bit pixels reduced by
the brightest pixel's bits, colour weights, float arrays refused with advice, file errors as
Python's own exceptions naming the file."""
import errno
import io
import os
import struct
import zlib

import numpy as np
import pytest
from PIL import Image

import _quillet_io
import quillet
from png_files import png_bytes
from support.scenes import textured

# Pure colours and a mixed one, with their luma (77 R + 150 G + 29 B + 128) >> 8 by hand:
# (19635 + 128) >> 8 = 77, (38250 + 128) >> 8 = 149, (7395 + 128) >> 8 = 29,
# (770 + 3000 + 870 + 128) >> 8 = 18.
COLOURS = np.array([[[255, 0, 0], [0, 255, 0], [0, 0, 255], [10, 20, 30]]], np.uint8)
COLOURS_GRAY = [[77, 149, 29, 18]]

# 12 significant bits in 16: shifted right by 12 - 8 = 4.
TWELVE_BITS = np.array([[0, 4095, 0x123], [0xABC, 16, 15]], np.uint16)
TWELVE_BITS_GRAY = [[0, 255, 0x12], [0xAB, 1, 0]]

GRAY = textured(30, 40, seed=5)


def write(path, data):
    path.write_bytes(data)
    return path


def saved(path, pixels, **options):
    Image.fromarray(pixels).save(path, **options)
    return path


@pytest.mark.parametrize(
    "name, make, expected",
    [
        ("gray.bmp", lambda p: saved(p, GRAY), GRAY.tolist()),
        ("colour.bmp", lambda p: saved(p, COLOURS[0][None]), COLOURS_GRAY),
        ("colour.webp", lambda p: saved(p, COLOURS[0][None], lossless=True), COLOURS_GRAY),
        ("colour.tif", lambda p: saved(p, COLOURS[0][None]), COLOURS_GRAY),
        ("twelve_bits.tif", lambda p: saved(p, TWELVE_BITS), TWELVE_BITS_GRAY),
        ("twelve_bits.png", lambda p: write(p, png_bytes(TWELVE_BITS, 16)), TWELVE_BITS_GRAY),
        # 9 bits: shifted by 1; the high byte would have left 0s and 1s.
        ("nine_bits.png", lambda p: write(p, png_bytes(np.array([[300, 257, 3]]), 16)), [[150, 128, 1]]),
        ("below_256.png", lambda p: write(p, png_bytes(np.array([[255, 17, 0]]), 16)), [[255, 17, 0]]),
        ("colour.png", lambda p: write(p, png_bytes(COLOURS)), COLOURS_GRAY),
        # the name says nothing: PNG content under a JPEG name and none at all
        ("gray.jpg", lambda p: write(p, png_bytes(GRAY)), GRAY.tolist()),
        ("gray", lambda p: write(p, png_bytes(GRAY)), GRAY.tolist()),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_files_read_as_gray(tmp_path, name, make, expected):
    path = make(tmp_path / name)
    for given in (path, str(path)):
        image = quillet.load_image(given)
        assert image.dtype == np.uint8 and image.flags.c_contiguous
        assert image.tolist() == expected


def test_jpeg_named_png_is_read_as_jpeg(tmp_path):
    path = saved(tmp_path / "photo.png", GRAY, format="JPEG", quality=95)
    reference = np.asarray(Image.open(path)).astype(int)  # Pillow's own JPEG decoder
    assert np.abs(quillet.load_image(path).astype(int) - reference).max() <= 1


def test_the_extension_takes_str_bytes_and_path_objects(tmp_path):
    path = write(tmp_path / "gray.png", png_bytes(GRAY))
    for given in (str(path), bytes(path), path):
        assert _quillet_io.load_gray(given).tolist() == GRAY.tolist()
    with pytest.raises(TypeError, match="'path'"):
        _quillet_io.load_gray(3)


@pytest.mark.parametrize(
    "array, expected",
    [
        (TWELVE_BITS, TWELVE_BITS_GRAY),
        (TWELVE_BITS.astype(">u2"), TWELVE_BITS_GRAY),
        (np.array([[65535, 0x1234, 0x12FF]], np.uint16), [[0xFF, 0x12, 0x12]]),  # full range: the high byte
        (np.array([[255, 17, 0]], np.uint16), [[255, 17, 0]]),                   # below 256: unchanged
        (np.zeros((2, 2), np.uint16), [[0, 0], [0, 0]]),
        # colour at 16 bits: luma 4095, 1232, 2399, 181 by hand, then >> 4 as 4095 has 12 bits
        (np.array([[[4095] * 3, [4095, 0, 0], [0, 4095, 0], [100, 200, 300]]], np.uint16), [[255, 77, 149, 11]]),
        (COLOURS, COLOURS_GRAY),                                                 # no uint8 overflow
        (np.dstack([COLOURS, np.full((1, 4, 1), 9, np.uint8)]), COLOURS_GRAY),   # alpha dropped
    ],
    ids=["12_bits", "big_endian", "full_range", "below_256", "zeros", "colour_16", "colour_8", "alpha"],
)
def test_arrays_reduce_to_8_bit_gray(array, expected):
    gray = quillet.to_gray(array)
    assert gray.dtype == np.uint8 and gray.tolist() == expected


@pytest.mark.parametrize(
    "image, message",
    [
        (None, "scene must be an image array or a path, not NoneType$"),
        ([[0, 255], [17, 3]], r"scene must be an image array or a path, not list \(numpy.array\(rows, numpy.uint8\)"),
        (((0, 255), (17, 3)), r"scene must be an image array or a path, not tuple \(numpy.array"),
        (42, "scene must be an image array or a path, not int$"),
        (b"scene.png", "scene must be an image array or a path, not bytes$"),
        (np.array([[None, 1]]), "scene must hold uint8 or uint16 pixels, not object$"),
    ],
    ids=["none", "list", "tuple", "int", "bytes", "object_array"],
)
def test_what_is_no_image_is_named_for_what_it_is(image, message):
    with pytest.raises(TypeError, match=f"^{message}"):
        quillet.find(image, GRAY[:8, :8])


class Pixels:
    """Hands numpy its pixels, as a tensor does."""

    def __array__(self, dtype=None, copy=None):
        return np.array(COLOURS_GRAY, np.uint8)


def test_objects_that_hand_numpy_their_pixels_are_images():
    assert quillet.to_gray(Image.fromarray(COLOURS)).tolist() == COLOURS_GRAY  # the array interface
    assert quillet.to_gray(Pixels()).tolist() == COLOURS_GRAY


@pytest.mark.parametrize(
    "array, advice",
    [
        (np.linspace(0, 1, 12).reshape(3, 4), r"\(img \* 255\)\.round\(\)\.astype\(numpy\.uint8\)"),
        (np.linspace(0, 255, 12, dtype=np.float32).reshape(3, 4), r"img\.round\(\)\.astype\(numpy\.uint8\)"),
        (np.linspace(-1, 1, 12).reshape(3, 4), r"scale the values to \[0, 255\]"),
    ],
    ids=["unit", "bytes", "other"],
)
def test_float_arrays_are_refused_with_how_to_convert(array, advice):
    with pytest.raises(ValueError, match=f"^scene holds {array.dtype} pixels.*{advice}"):
        quillet.find(array, GRAY[:8, :8])


def png_header_only(width, height):
    ihdr = b"IHDR" + struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + ihdr + struct.pack(">I", zlib.crc32(ihdr))


def bmp_header_only(width, height):
    """A BMP file and info header for 24-bit colour, and no pixels."""
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + 40 + 3 * width * height, 0, 0, 14 + 40) + info


def bmp_bytes(pixels):
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, format="BMP")
    return out.getvalue()


@pytest.mark.parametrize(
    "name, data, exception, message",
    [
        ("noise.png", b"\x00\x01 not an image at all", quillet.UnknownFormatError,
         "not a PNG, JPEG, BMP, TIFF or WebP file"),
        ("notes.txt", b"hello", quillet.UnknownFormatError, "not a PNG, JPEG, BMP, TIFF or WebP file"),
        ("empty.png", b"", quillet.UnknownFormatError, "not a PNG, JPEG, BMP, TIFF or WebP file"),
        ("cut.png", png_bytes(GRAY)[:60], ValueError, "PNG decoder: "),
        ("cut.bmp", bmp_bytes(GRAY)[:700], ValueError, "truncated"),
        ("huge.png", png_header_only(9000, 9000), ValueError,
         "image of 9000 x 9000 pixels exceeds the limit of 67108864 pixels"),
        ("huge.bmp", bmp_header_only(9000, 9000), ValueError,
         "image of 9000 x 9000 pixels exceeds the limit of 67108864 pixels"),
    ],
    ids=["garbage", "text", "empty", "cut_png", "cut_bmp", "huge_png", "huge_bmp"],
)
def test_unreadable_contents_raise_value_errors_naming_the_file(tmp_path, name, data, exception, message):
    path = write(tmp_path / name, data)
    with pytest.raises(exception) as raised:
        quillet.load_image(path)
    assert isinstance(raised.value, ValueError)
    assert str(raised.value).startswith(f"cannot read {str(path)!r}: ") and message in str(raised.value)
    assert (exception is quillet.UnknownFormatError) == isinstance(raised.value, quillet.UnknownFormatError)


def unreadable(tmp_path):
    path = write(tmp_path / "secret.png", png_bytes(GRAY))
    path.chmod(0)
    if os.access(path, os.R_OK):
        pytest.skip("file permissions do not bind this user (root)")
    return path


@pytest.mark.parametrize(
    "make, exception, code",
    [
        (lambda tmp: tmp / "missing.png", FileNotFoundError, errno.ENOENT),
        (lambda tmp: tmp, IsADirectoryError, errno.EISDIR),
        (lambda tmp: write(tmp / "gray.png", png_bytes(GRAY)) / "inside.png", NotADirectoryError, errno.ENOTDIR),
        (unreadable, PermissionError, errno.EACCES),
    ],
    ids=["missing", "directory", "under_a_file", "unreadable"],
)
def test_file_errors_are_os_errors_naming_the_path(tmp_path, make, exception, code):
    path = make(tmp_path)
    calls = [lambda: quillet.load_image(path), lambda: quillet.find(str(path), GRAY[:8, :8]),
             lambda: quillet.Finder(path)]
    for call in calls:
        with pytest.raises(exception) as raised:
            call()
        assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (code, os.strerror(code), str(path))
        assert str(path) in str(raised.value)
