"""The answers of a fixed set of searches, every field of every match, one line a search.

Runs 4 photographs x 16 configurations x 8 scenes = 512 searches through the package: with
and without rotation, scaled, masked, on an angle range, in a region, top-k, all above a
score, both metrics, serial and parallel. Two builds give the same answers when their outputs
are the same, byte for byte; the last line is the output's SHA-256.

    scripts/bench.sh answers [--out FILE]

A line is `config photo scene: ` and the matches as (x, y, angle, score, scale), each number
as the shortest decimal of its 32-bit value, or the error's type and text.
"""
import argparse
import hashlib
import sys

import numpy as np
from skimage import data, transform

import quillet
from support.photos import gray_u8, turned

PHOTOS = ["camera", "astronaut", "coffee", "rocket"]
SIDE = 48
# (name, Finder keywords, call, call keywords): call is "find", "find_all" or "find_all_k".
DISC = (np.subtract.outer(np.arange(SIDE), (SIDE - 1) / 2) ** 2)[:, None] + \
       (np.subtract.outer(np.arange(SIDE), (SIDE - 1) / 2) ** 2)[None, :] <= (SIDE / 2 - 1) ** 2
CONFIGS = [
    ("upright", {}, "find", {}),
    ("upright-ssd", {"metric": "ssd"}, "find", {}),
    ("upright-parallel", {"parallel": True}, "find", {}),
    ("rotated", {"rotation": True}, "find", {}),
    ("rotated-ssd", {"rotation": True, "metric": "ssd"}, "find", {}),
    ("rotated-parallel", {"rotation": True, "parallel": True}, "find", {}),
    ("masked", {"mask": DISC}, "find", {}),
    ("masked-rotated", {"rotation": True, "mask": DISC}, "find", {}),
    ("masked-ssd-rotated", {"rotation": True, "mask": DISC, "metric": "ssd"}, "find", {}),
    ("ranged", {"rotation": True, "angle_range": (-20.0, 40.0)}, "find", {}),
    ("scaled", {"scale_range": (0.9, 1.1)}, "find", {}),
    ("scaled-rotated", {"rotation": True, "scale_range": (0.9, 1.1)}, "find", {}),
    ("region", {"rotation": True}, "find", {"region": (60, 40, 160, 120)}),
    ("top3-rotated", {"rotation": True}, "find_all_k", {"k": 3}),
    ("above-0.6", {}, "find_all", {"min_score": 0.6}),
    ("min-0.9-rotated-parallel", {"rotation": True, "parallel": True, "min_score": 0.9}, "find", {}),
]
ANGLES = [0.0, 7.5, -33.0, 61.0, 95.25, -140.0, 178.0, 12.0]


def photo(name):
    """The photograph in gray at half size, 320 px wide at most (Pillow-free, reproducible)."""
    img = gray_u8(getattr(data, name)())
    small = transform.rescale(img, 0.5, anti_aliasing=False, order=1, preserve_range=True)
    return np.clip(np.rint(small), 0, 255).astype(np.uint8)[:240, :320]


def scenes(img, x, y):
    """Eight scenes of the photograph turned about the template's centre, the last two also
    resized (0.95) or brightened."""
    cx, cy = x + (SIDE - 1) / 2, y + (SIDE - 1) / 2
    out = [turned(img, cx, cy, a) for a in ANGLES[:6]]
    shrunk = transform.rescale(turned(img, cx, cy, ANGLES[6]), 0.95, order=1, preserve_range=True)
    out.append(np.clip(np.rint(shrunk), 0, 255).astype(np.uint8))
    out.append(np.clip(turned(img, cx, cy, ANGLES[7]).astype(np.int32) * 5 // 4 + 10, 0, 255).astype(np.uint8))
    return out


def f32(v):
    return repr(float(np.float32(v)))


def line(matches):
    return " ".join(f"({f32(m.x)}, {f32(m.y)}, {f32(m.angle_deg)}, {f32(m.score)}, {f32(m.scale)})" for m in matches) or "[]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help="write the lines here instead of standard output")
    args = parser.parse_args()
    lines = []
    for name in PHOTOS:
        img = photo(name)
        x, y = (img.shape[1] - SIDE) // 2 + 13, (img.shape[0] - SIDE) // 2 - 9
        template = img[y:y + SIDE, x:x + SIDE]
        views = scenes(img, x, y)
        for config, keywords, call, call_keywords in CONFIGS:
            finder = quillet.Finder(template, **keywords)
            for i, scene in enumerate(views):
                try:
                    if call == "find":
                        text = line([finder.find(scene, **call_keywords)])
                    elif call == "find_all_k":
                        text = line(finder.find_all(scene, call_keywords["k"]))
                    else:
                        text = line(finder.find_all(scene, **call_keywords))
                except (LookupError, ValueError) as exc:
                    text = f"{type(exc).__name__}: {exc}"
                lines.append(f"{config} {name} {i}: {text}")
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    print(f"{len(lines)} searches, sha256 {hashlib.sha256(text.encode()).hexdigest()}")


if __name__ == "__main__":
    main()
