"""Images as the search reads them: 2-D uint8 luminance arrays, from arrays or files.

Files: PNG and JPEG, told apart by their first bytes whatever the name, are read by the
extension's bounded decoders; BMP, TIFF and WebP by Pillow, when it is installed, within the
same limit of pixels (`_quillet_io.MAX_PIXELS`), checked before any pixel is decoded.

Colour becomes luminance with the ITU-R BT.601 weights in 8-bit fixed point,
(77 R + 150 G + 29 B + 128) >> 8, computed in 32 bits; alpha is dropped from the pixels, and
`alpha_mask` reads it for templates: a pixel counts where its alpha is at least half its range
(128 of 255). Files' alpha (an alpha channel, or a transparent colour) is read by Pillow. A JPEG's colour is
converted by its decoder, with the same weights. 16-bit images (files and uint16 arrays) keep
the eight most significant bits their brightest pixel uses: every value is shifted right by
max(0, bit_length(max) - 8), so a 12-bit image keeps its top 8 bits and an image whose
maximum is below 256 keeps its values.
"""
from __future__ import annotations

import os
from typing import Any, List, Tuple, Union

import numpy as np
import numpy.typing as npt

import _quillet_io
from _quillet_io import UnknownFormatError

__all__ = ["Gray", "IMAGE_SUFFIXES", "ImageLike", "UnknownFormatError", "alpha_mask", "image_names", "load_image",
           "to_gray"]

Gray = npt.NDArray[np.uint8]
ImageLike = Union[npt.NDArray[Any], str, "os.PathLike[str]"]

# Pillow's names of the formats it reads for us; it tries no other.
_PILLOW_FORMATS = ("BMP", "TIFF", "WEBP")
# Pillow modes whose samples arrive as unsigned 16-bit integers.
_PILLOW_16_BIT = ("I;16", "I;16L", "I;16B", "I;16N")
# The files a folder's listing takes for images: the formats quillet reads, by their usual names.
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp")


def _to_8_bits(values: npt.NDArray[Any]) -> Gray:
    """Unsigned samples of up to 16 bits, shifted right until the brightest fits in 8 bits."""
    shift = max(0, int(values.max(initial=0)).bit_length() - 8)
    return (values >> shift).astype(np.uint8)


def _float_refusal(array: npt.NDArray[Any], name: str) -> ValueError:
    finite = array[np.isfinite(array)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 0.0)
    if low >= 0 and high <= 1:
        how = "for values in [0, 1], (img * 255).round().astype(numpy.uint8)"
    elif low >= 0 and high <= 255:
        how = "for values in [0, 255], img.round().astype(numpy.uint8)"
    else:
        how = "scale the values to [0, 255], then .round().astype(numpy.uint8)"
    return ValueError(f"{name} holds {array.dtype} pixels, which quillet does not guess how to scale; "
                      f"convert them to uint8 first: {how}")


def _pixels(array: npt.NDArray[Any], name: str) -> Gray:
    if array.dtype.kind == "f":
        raise _float_refusal(array, name)
    if array.dtype.kind != "u" or array.dtype.itemsize > 2:
        raise TypeError(f"{name} must hold uint8 or uint16 pixels, not {array.dtype}")
    if array.ndim == 3 and array.shape[2] in (3, 4):
        rgb = array[..., :3].astype(np.uint32)
        array = (77 * rgb[..., 0] + 150 * rgb[..., 1] + 29 * rgb[..., 2] + 128) >> 8
    elif array.ndim == 3 and array.shape[2] == 1:
        array = array[..., 0]
    if array.ndim != 2:
        raise ValueError(f"{name} must be 2-D gray or (h, w, 3 or 4) colour, not of shape {array.shape}")
    return np.ascontiguousarray(array if array.dtype.itemsize == 1 else _to_8_bits(array))


def _too_large(shown: str, size: str) -> ValueError:
    return ValueError(f"cannot read {shown}: image {size}exceeds the limit of {_quillet_io.MAX_PIXELS} pixels")


def _open_with_pillow(path: Union[str, "os.PathLike[str]"], formats: Tuple[str, ...]) -> Any:
    """The file opened by Pillow (its header read, no pixel decoded yet), refused when it has
    too many pixels."""
    from PIL import Image  # type: ignore[import]

    shown = repr(os.fspath(path))
    try:
        picture = Image.open(path, formats=formats)
    except Image.UnidentifiedImageError:
        raise UnknownFormatError(f"cannot read {shown}: not a PNG, JPEG, BMP, TIFF or WebP file") from None
    except Image.DecompressionBombError:  # Pillow's own limit, far above ours
        raise _too_large(shown, "") from None
    width, height = picture.size
    if width * height > _quillet_io.MAX_PIXELS:
        picture.close()
        raise _too_large(shown, f"of {width} x {height} pixels ")
    return picture


def _decoded(picture: Any, shown: str, mode: str | None = None) -> npt.NDArray[Any]:
    try:
        return np.asarray(picture if mode is None else picture.convert(mode))
    except (OSError, SyntaxError) as exc:  # Pillow's words for corrupt or truncated data
        raise ValueError(f"cannot read {shown}: {exc}") from None


def _read_with_pillow(path: Union[str, "os.PathLike[str]"]) -> Gray:
    """A BMP, TIFF or WebP file, refused before decoding when it has too many pixels."""
    shown = repr(os.fspath(path))
    try:
        import PIL  # noqa: F401  # type: ignore[import]
    except ImportError:
        raise UnknownFormatError(f"cannot read {shown}: not a PNG or JPEG file (BMP, TIFF and WebP need Pillow)") from None
    with _open_with_pillow(path, _PILLOW_FORMATS) as picture:
        mode = picture.mode
        if mode.startswith("I") and mode not in _PILLOW_16_BIT or mode == "F":
            raise ValueError(f"cannot read {shown}: its samples (Pillow's mode {mode}) are not 8 or 16-bit unsigned")
        array = _decoded(picture, shown, None if mode == "L" or mode in _PILLOW_16_BIT else "RGB")
    return _pixels(array, shown)


def _read(path: Union[str, "os.PathLike[str]"]) -> Gray:
    try:
        return _quillet_io.load_gray(path)
    except UnknownFormatError:
        pass
    return _read_with_pillow(path)


def _array(image: object, name: str) -> npt.NDArray[Any]:
    """An array, or an object that hands numpy its pixels (a Pillow image, a tensor): nested
    lists are refused with the rest, as their ints have no pixel type to go by."""
    if isinstance(image, np.ndarray):
        return image
    if any(hasattr(image, protocol) for protocol in ("__array__", "__array_interface__", "__array_struct__")):
        return np.asarray(image)
    how = " (numpy.array(rows, numpy.uint8) makes one of rows of 0-255 values)" if isinstance(image, (list, tuple)) else ""
    raise TypeError(f"{name} must be an image array or a path, not {type(image).__name__}{how}")


def to_gray(image: ImageLike, name: str = "image") -> Gray:
    """`image` as a C-ordered 2-D uint8 array: paths are read, colour is reduced to gray and
    16-bit pixels to 8 bits; `name` names the argument in errors. TypeError for what is neither
    an array (or an object numpy takes as one, such as a Pillow image) nor a path."""
    if isinstance(image, (str, os.PathLike)):
        return _read(image)
    return _pixels(_array(image, name), name)


def image_names(folder: Union[str, "os.PathLike[str]"]) -> List[str]:
    """The names of the files directly inside `folder` whose extension (in any case) is one of
    IMAGE_SUFFIXES, sorted."""
    with os.scandir(folder) as entries:
        return sorted(entry.name for entry in entries if entry.name.lower().endswith(IMAGE_SUFFIXES) and entry.is_file())


def alpha_mask(image: ImageLike) -> Gray | None:
    """Where `image` is opaque: 1 where its alpha is at least half its range (128 of 255), else
    0; None when it has no alpha. Arrays carry alpha as a fourth channel; files as an alpha
    channel or a transparent colour, read by Pillow (without Pillow, a file has none)."""
    if not isinstance(image, (str, os.PathLike)):
        array = np.asarray(image)
        if array.ndim != 3 or array.shape[2] != 4 or array.dtype.kind != "u" or array.dtype.itemsize > 2:
            return None
        half = 128 if array.dtype.itemsize == 1 else 32768
        return (array[..., 3] >= half).astype(np.uint8)
    try:
        import PIL  # noqa: F401  # type: ignore[import]
    except ImportError:
        return None
    try:
        picture = _open_with_pillow(image, _PILLOW_FORMATS + ("PNG",))
    except UnknownFormatError:  # JPEG: no alpha
        return None
    with picture:
        if picture.mode not in ("RGBA", "LA", "PA", "La", "RGBa") and "transparency" not in picture.info:
            return None
        alpha = _decoded(picture, repr(os.fspath(image)), "RGBA")[..., 3]
    return (alpha >= 128).astype(np.uint8)


def load_image(image: ImageLike) -> Gray:
    """An image file (PNG, JPEG, BMP, TIFF, WebP) or an array as a 2-D uint8 array of luminance.

    Raises OSError (FileNotFoundError, PermissionError, ...) naming the file when it cannot
    be read, UnknownFormatError (a ValueError) for other formats, ValueError for corrupt
    files, images beyond the pixel limit and float arrays, TypeError for other pixel types.
    """
    return to_gray(image)
