"""Accuracy benchmark: does matching find exact copies in real photographs and textures?

Cuts 64x64 templates from scikit-image's photographs and textures and searches for them:
upright without rotation (beside OpenCV's full search, cv2.matchTemplate TM_CCOEFF_NORMED),
and with rotation upright, turned 37 degrees and turned by a random angle (the scene turned
about the template's centre, bilinear). Found means within 1.5 px and 1 degree. Prints the
success and the median, mean and longest time per kind of scene and case, then every miss:
a median alone hides the few templates whose search costs far more than the rest.

Options override MatchConfig or compile settings, to compare rules: --set beam_width=16.
"""
import argparse
import math
import statistics
import sys
import time

import cv2
import numpy as np
from skimage import data

import _quillet as q
from support.photos import gray_u8, turned

PHOTOS = ["camera", "coffee", "astronaut", "rocket", "chelsea", "coins", "moon", "clock"]
TEXTURES = ["brick", "grass", "gravel", "hubble_deep_field"]
TPL = 64
POS_TOL = 1.5    # pixels
ANGLE_TOL = 1.0  # degrees
CASES = [("no rotation", False, None), ("upright", True, 0.0), ("37 deg", True, 37.0), ("random angle", True, "random")]


def patches(img, rng, count):
    """`count` windows away from the border, none of them flat."""
    h, w = img.shape
    margin = TPL // 2 + 8
    out = []
    while len(out) < count:
        x = int(rng.integers(margin, w - TPL - margin))
        y = int(rng.integers(margin, h - TPL - margin))
        if img[y:y + TPL, x:x + TPL].std() >= 8.0:
            out.append((x, y))
    return out


def angle_error(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


def run(names, per_scene, overrides, compile_overrides, only=None):
    rng = np.random.default_rng(2026)
    results = []  # (kind, case, name, ok, ms, detail)
    for kind, scene_names in names:
        for name in scene_names:
            img = gray_u8(getattr(data, name)())
            for x, y in patches(img, rng, per_scene):
                if only and name not in only:
                    rng.uniform(-180, 180)  # the random angle this copy would get: other scenes keep theirs
                    continue
                tpl = q.Template(np.ascontiguousarray(img[y:y + TPL, x:x + TPL]))
                compiled_rot = tpl.compile(q.CompileConfig(**compile_overrides))
                compiled_plain = tpl.compile_no_rotation(**{k: v for k, v in compile_overrides.items() if k == "max_levels"})
                for case, rotation, angle in CASES:
                    a = float(rng.uniform(-180, 180)) if angle == "random" else (angle or 0.0)
                    scene = turned(img, x + (TPL - 1) / 2, y + (TPL - 1) / 2, a)
                    compiled = compiled_rot if rotation else compiled_plain
                    matcher = compiled.matcher(q.MatchConfig(rotation="enabled" if rotation else "disabled", **overrides))
                    start = time.perf_counter()
                    try:
                        matcher.match_image(scene)  # builds the rotations it needs; the second call is timed
                        start = time.perf_counter()
                        m = matcher.match_image(scene)
                        ms = (time.perf_counter() - start) * 1e3
                        ok = math.hypot(m.x - x, m.y - y) <= POS_TOL and angle_error(m.angle_deg, a) <= ANGLE_TOL
                        detail = f"want ({x}, {y}, {a:.1f}) got ({m.x:.1f}, {m.y:.1f}, {m.angle_deg:.2f}) score {m.score:.4f}"
                    except RuntimeError as exc:
                        ms, ok, detail = (time.perf_counter() - start) * 1e3, False, f"want ({x}, {y}, {a:.1f}): {exc}"
                    results.append((kind, case, name, ok, ms, detail))
                    if not rotation:
                        r = cv2.matchTemplate(scene, np.ascontiguousarray(img[y:y + TPL, x:x + TPL]), cv2.TM_CCOEFF_NORMED)
                        _, _, _, (bx, by) = cv2.minMaxLoc(r)
                        results.append((kind, "no rotation, OpenCV", name, (bx, by) == (x, y), 0.0, ""))
    return results


def report(results):
    print(f"| scenes | case | found | median ms (warm) | mean ms | max ms |")
    print("|---|---|---|---|---|---|")
    order = []
    for r in results:
        if (r[0], r[1]) not in order:
            order.append((r[0], r[1]))
    total_ok = total = 0
    for kind, case in order:
        rows = [r for r in results if r[0] == kind and r[1] == case]
        ok = sum(r[3] for r in rows)
        times = [r[4] for r in rows]
        ms = (f"{statistics.median(times):.1f} | {statistics.mean(times):.1f} | {max(times):.1f}"
              if "OpenCV" not in case else "- | - | -")
        if "OpenCV" not in case:
            total_ok, total = total_ok + ok, total + len(rows)
        print(f"| {kind} | {case} | {ok}/{len(rows)} | {ms} |")
    print(f"\nquillet in all: {total_ok}/{total} ({100.0 * total_ok / total:.1f}%)")
    misses = [r for r in results if not r[3] and "OpenCV" not in r[1]]
    if misses:
        print("\nmisses:")
        for kind, case, name, _, _, detail in misses:
            print(f"  {case:14} {name:18} {detail}")


def parse_settings(items):
    out = {}
    for item in items:
        key, value = item.split("=", 1)
        out[key] = float(value) if "." in value or "e" in value else int(value)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--per-scene", type=int, default=10)
    ap.add_argument("--set", action="append", default=[], help="MatchConfig setting, e.g. beam_width=16")
    ap.add_argument("--compile", action="append", default=[], help="CompileConfig setting, e.g. max_levels=3")
    ap.add_argument("--only", nargs="+", help="only these scenes (the others' copies are skipped, not redrawn)")
    args = ap.parse_args()
    results = run([("photos", PHOTOS), ("textures", TEXTURES)], args.per_scene, parse_settings(args.set),
                  parse_settings(args.compile), args.only)
    report(results)


if __name__ == "__main__":
    sys.exit(main())
