"""Images as the search reads them: 2-D uint8 luminance arrays, from arrays or files."""
from __future__ import annotations

import os
from typing import Any, Union

import numpy as np
import numpy.typing as npt

import _quillet_io

__all__ = ["Gray", "ImageLike", "load_image", "to_gray"]

Gray = npt.NDArray[np.uint8]
ImageLike = Union[npt.NDArray[Any], str, "os.PathLike[str]"]


def load_image(path: Union[str, "os.PathLike[str]"]) -> Gray:
    """A PNG or JPEG file (chosen by its extension) as a 2-D uint8 array of luminance."""
    return _quillet_io.load_gray(os.fsencode(path))


def to_gray(image: ImageLike, name: str = "image") -> Gray:
    """`image` as a C-ordered 2-D uint8 array: paths are read, colour is reduced to gray."""
    if isinstance(image, (str, os.PathLike)):
        return load_image(image)
    array = np.asarray(image)
    if array.dtype != np.uint8:
        raise TypeError(f"{name} must hold uint8 pixels, not {array.dtype}")
    if array.ndim == 3 and array.shape[2] in (3, 4):
        rgb = array[..., :3].astype(np.uint32)
        array = ((77 * rgb[..., 0] + 150 * rgb[..., 1] + 29 * rgb[..., 2] + 128) >> 8).astype(np.uint8)
    elif array.ndim == 3 and array.shape[2] == 1:
        array = array[..., 0]
    if array.ndim != 2:
        raise ValueError(f"{name} must be 2-D gray or (h, w, 3 or 4) colour, not of shape {array.shape}")
    return np.ascontiguousarray(array)
