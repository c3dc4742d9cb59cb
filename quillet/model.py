"""Model files: a template, its mask and the settings that find it, in a file that is safe to load.

A model file (by convention `.qtm`) is, in this order:

    8 bytes   the signature 89 51 54 4D 0D 0A 1A 0A ("\\x89QTM\\r\\n\\x1a\\n")
    4 bytes   the format version, an unsigned little-endian integer: 1
    4 bytes   the header's length in bytes, unsigned little-endian, at most 65536
    header    a UTF-8 JSON object: {"width": W, "height": H, "mask": true or false,
              "settings": {keyword: value, ...}, "quillet": the version that wrote it}
    W*H bytes the template's gray pixels, row by row from the top
    W*H bytes the mask, 1 where a pixel counts and 0 where not, only when "mask" is true
    4 bytes   the CRC-32 (zlib's) of every byte before it, unsigned little-endian

The settings are `Finder`'s keywords, every one of them, so that a model keeps its search when
defaults change: numbers (Infinity and -Infinity as Python's json writes them), true/false,
strings, null, and [lo, hi] pairs for the ranges. Loading parses the bytes and builds a Finder
from them; it runs no code from the file. A file that is cut short, altered, of another kind
or of a newer format is a ValueError saying which, and nothing is read or allocated beyond
what the file's size allows.
"""
from __future__ import annotations

import json
import math
import os
import struct
import zlib
from typing import Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _quillet
import _quillet_io

__all__ = ["SIGNATURE", "FORMAT_VERSION", "write_model", "read_model"]

SIGNATURE = b"\x89QTM\r\n\x1a\n"
FORMAT_VERSION = 1
MAX_HEADER = 65536
_PREFIX = struct.Struct("<8sII")
_CRC = struct.Struct("<I")
# The largest file a model can be: a template and its mask at the decoders' pixel limit.
_MAX_FILE = _PREFIX.size + MAX_HEADER + 2 * _quillet_io.MAX_PIXELS + _CRC.size

Model = Tuple[npt.NDArray[np.uint8], Optional[npt.NDArray[np.bool_]], Dict[str, Any]]


def write_model(path: str | os.PathLike[str], template: npt.NDArray[np.uint8], mask: npt.NDArray[np.bool_] | None,
                settings: Dict[str, Any]) -> None:
    """Writes the model to `path`, replacing the file whole (through a temporary beside it)."""
    height, width = template.shape
    header = json.dumps({"quillet": _quillet.__version__, "width": width, "height": height, "mask": mask is not None,
                         "settings": settings}, sort_keys=True).encode()
    parts = [_PREFIX.pack(SIGNATURE, FORMAT_VERSION, len(header)), header, np.ascontiguousarray(template).tobytes()]
    if mask is not None:
        parts.append(mask.astype(np.uint8).tobytes())
    body = b"".join(parts)
    temporary = f"{os.fspath(path)}.part"
    with open(temporary, "wb") as out:
        out.write(body + _CRC.pack(zlib.crc32(body)))
    os.replace(temporary, path)


def _no_nan(word: str) -> float:
    if word == "NaN":
        raise ValueError("NaN is no setting")
    return -math.inf if word == "-Infinity" else math.inf


def read_model(path: str | os.PathLike[str]) -> Model:
    """The template, its mask (None when every pixel counts) and the settings stored in the
    model file at `path`; ValueError naming the fault for anything else."""
    shown = os.fspath(path)
    with open(path, "rb") as source:
        if source.read(len(SIGNATURE)) != SIGNATURE:
            raise ValueError(f"{shown} is not a quillet model file: it does not start with the model signature")
        if os.fstat(source.fileno()).st_size > _MAX_FILE:
            raise ValueError(f"{shown} is larger than any quillet model file ({_MAX_FILE} bytes)")
        data = SIGNATURE + source.read(_MAX_FILE)
    if len(data) < _PREFIX.size:
        raise ValueError(f"{shown} is cut short: {len(data)} bytes")
    _, version, header_size = _PREFIX.unpack_from(data)
    if version != FORMAT_VERSION:
        raise ValueError(f"{shown} is a model file of format {version}; this quillet reads format {FORMAT_VERSION}")
    if header_size > MAX_HEADER:
        raise ValueError(f"{shown} is damaged: its header claims {header_size} bytes, more than {MAX_HEADER}")
    if len(data) < _PREFIX.size + header_size + _CRC.size:
        raise ValueError(f"{shown} is cut short: {len(data)} bytes")
    body, (crc,) = data[:-_CRC.size], _CRC.unpack_from(data, len(data) - _CRC.size)
    if zlib.crc32(body) != crc:
        raise ValueError(f"{shown} is damaged or cut short: its checksum does not match its contents")
    try:
        header = json.loads(body[_PREFIX.size:_PREFIX.size + header_size].decode(), parse_constant=_no_nan)
    except (ValueError, RecursionError) as exc:
        raise ValueError(f"{shown} is damaged: its header is not JSON ({exc})") from None
    if not isinstance(header, dict):
        raise ValueError(f"{shown} is damaged: its header is not a JSON object")
    width, height, masked, settings = (header.get(key) for key in ("width", "height", "mask", "settings"))
    if not all(type(side) is int and side >= 1 for side in (width, height)) or not isinstance(masked, bool) \
            or not isinstance(settings, dict):
        raise ValueError(f"{shown} is damaged: its header needs a width and height of at least 1, mask true or false "
                         "and a settings object")
    assert isinstance(width, int) and isinstance(height, int)
    pixels = body[_PREFIX.size + header_size:]
    if len(pixels) != width * height * (1 + masked):
        raise ValueError(f"{shown} is damaged: {len(pixels)} bytes of pixels where a {width}x{height} template"
                         f"{' and its mask' if masked else ''} take {width * height * (1 + masked)}")
    planes = np.frombuffer(pixels, np.uint8).reshape(1 + masked, height, width)
    mask = None
    if masked:
        if planes[1].max() > 1:
            raise ValueError(f"{shown} is damaged: its mask holds values other than 0 and 1")
        mask = planes[1].astype(bool)
    return planes[0].copy(), mask, settings
