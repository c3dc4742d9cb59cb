"""Seed corpora for the fuzz targets: small PNG and JPEG files of every layout the loader
reads, deterministic byte strings for the match target, and pickles of every picklable class
of the extension. Writes into FOLDER/TARGET/."""
import copyreg
import io
import pathlib
import pickle
import sys
import types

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


def pickles():
    """Pickles as the extension writes them (its class, then its state), made without it by
    stand-in classes of the same module and names."""
    module = types.ModuleType("_quillet")
    sys.modules["_quillet"] = module

    def stand_in(name, state):
        cls = type(name, (), {"__module__": "_quillet",
                              "__reduce_ex__": lambda self, protocol: (copyreg.__newobj__, (type(self),), state)})
        setattr(module, name, cls)
        return cls()

    template = stand_in("Template", (4, 3, bytes(range(0, 240, 20))))
    compile_config = stand_in("CompileConfig", (6, 10.0, 0.5, 0, True))
    match_config = stand_in("MatchConfig", ("zncc", "enabled", False, 6, 8, 3, 6, 8, 2, 1e-8, float("-inf")))
    yield "template", template
    yield "compile_config", compile_config
    yield "match_config", match_config
    yield "match", stand_in("Match", (1.5, 2.0, -30.0, 0.75))
    yield "compiled_rotated", stand_in("CompiledTemplate", (template, compile_config))
    yield "compiled_unrotated", stand_in("CompiledTemplate", (template, 6))
    del sys.modules["_quillet"]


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
    unpickle = root / "unpickle_fuzz"
    unpickle.mkdir(parents=True, exist_ok=True)
    for name, obj in pickles():
        (unpickle / name).write_bytes(pickle.dumps(obj))


if __name__ == "__main__":
    main(sys.argv[1])
