"""Seed corpora for the fuzz targets: small PNG and JPEG files of every layout the loader
reads, and deterministic byte strings for the match target. Writes into FOLDER/TARGET/."""
import io
import pathlib
import sys

import numpy as np
from PIL import Image


def images():
    rng = np.random.default_rng(1)
    gray = rng.integers(0, 256, (9, 13), dtype=np.uint8)
    rgb = rng.integers(0, 256, (7, 5, 3), dtype=np.uint8)
    yield "gray.png", Image.fromarray(gray), "PNG", {}
    yield "rgb.png", Image.fromarray(rgb), "PNG", {}
    yield "rgba.png", Image.fromarray(np.dstack([rgb, rgb[..., :1]])), "PNG", {}
    yield "gray16.png", Image.fromarray(gray.astype(np.uint16) * 257), "PNG", {}
    yield "palette.png", Image.fromarray(rgb).convert("P"), "PNG", {}
    yield "gray.jpg", Image.fromarray(gray), "JPEG", {}
    yield "rgb.jpg", Image.fromarray(rgb), "JPEG", {"quality": 90}
    yield "progressive.jpg", Image.fromarray(np.kron(gray, np.ones((4, 4), np.uint8))), "JPEG", {"progressive": True}


def main(folder):
    root = pathlib.Path(folder)
    decode = root / "decode_fuzz"
    decode.mkdir(parents=True, exist_ok=True)
    for name, image, fmt, options in images():
        buffer = io.BytesIO()
        image.save(buffer, fmt, **options)
        (decode / name).write_bytes(buffer.getvalue())
    match = root / "match_fuzz"
    match.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(2)
    for i in range(16):
        (match / f"seed{i}").write_bytes(rng.integers(0, 256, 200 + 300 * i, dtype=np.uint8).tobytes())


if __name__ == "__main__":
    main(sys.argv[1])
