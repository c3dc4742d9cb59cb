"""Accuracy benchmark: does matching find copies in real photographs and textures?

Sections, all by default or those named (`accuracy.py small instances`):

- classic: cuts 64x64 templates from scikit-image's photographs and textures and searches for
  exact copies with the extension: upright without rotation (beside OpenCV's full search,
  cv2.matchTemplate TM_CCOEFF_NORMED), and with rotation upright, turned 37 degrees and turned
  by a random angle (the scene turned about the template's centre, bilinear).
- small: templates of 12 to 48 px searched by the package without rotation in the same
  photograph after a gain, Gaussian noise and JPEG compression, beside OpenCV's full search.
- turned: templates of 32 to 64 px in the photograph turned by a random angle by another
  program (OpenCV's cubic warp), with mild noise, searched by the package with rotation.
- instances: six copies of a part pasted into grass, upright and turned (find_all(6)), and
  the coins photograph's 24 coins (find_all(24)).
- masked: 64x64 parts of a photograph with a disc or an L-shaped mask, their counted pixels
  pasted into another photograph, upright or turned by a random angle (OpenCV's cubic warp,
  with noise), searched with the mask beside the same search without it.
- scaled: 64x64 parts in their photograph resized about their centre by a random factor in
  [0.8, 1.25], upright or also turned by a random angle (OpenCV's cubic warp, with noise),
  searched with scale_range=(0.8, 1.25) (and rotation for the turned ones); found also means
  within 1% of the scale, and the section reports the median scale error.
- corners: 64x64 parts of a photograph whose only structure lies in their corners (the middle
  flattened to its mean but for 12 px squares in the corners, or in one corner), pasted back
  and the photograph turned 37 degrees or by a random angle (OpenCV's cubic warp, with noise),
  searched with rotation.

Found means within 1.5 px and 1 degree. Each section prints the success and the median, mean
and longest time per kind of scene and case; classic then lists every miss (a median alone
hides the few templates whose search costs far more than the rest), small and turned the
searches where find_all(5)[0] scores above find, instances what was missed or reported twice.

Options override MatchConfig or compile settings, to compare rules: --set beam_width=16.
"""
import argparse
import io
import math
import statistics
import sys
import time

import cv2
import numpy as np
from PIL import Image
from scipy import ndimage
from skimage import data, filters, measure, morphology, segmentation

import _quillet as q
import quillet
from support.photos import gray_u8, turned

PHOTOS = ["camera", "coffee", "astronaut", "rocket", "chelsea", "coins", "moon", "clock"]
TEXTURES = ["brick", "grass", "gravel", "hubble_deep_field"]
TPL = 64
SMALL_SIZES = [12, 16, 24, 32, 48]
TURNED_SIZES = [32, 48, 64]
POS_TOL = 1.5    # pixels
ANGLE_TOL = 1.0  # degrees
CASES = [("no rotation", False, None), ("upright", True, 0.0), ("37 deg", True, 37.0), ("random angle", True, "random")]
SECTIONS = ["classic", "small", "turned", "instances", "masked", "corners", "scaled"]
SCALES = (0.8, 1.25)
SCALE_TOL = 0.01  # relative
_Y, _X = np.mgrid[:TPL, :TPL]
MASKS = {"disc": (_X - 31.5) ** 2 + (_Y - 31.5) ** 2 <= 31.5 ** 2, "L": (_X < 24) | (_Y >= 40)}


def patches(img, rng, count, size=TPL):
    """`count` windows of size x size away from the border, none of them flat."""
    h, w = img.shape
    margin = size // 2 + 8
    out = []
    while len(out) < count:
        x = int(rng.integers(margin, w - size - margin))
        y = int(rng.integers(margin, h - size - margin))
        if img[y:y + size, x:x + size].std() >= 8.0:
            out.append((x, y))
    return out


def angle_error(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


def found_at(m, x, y, angle):
    return math.hypot(m.x - x, m.y - y) <= POS_TOL and angle_error(m.angle_deg, angle) <= ANGLE_TOL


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
                        ok = found_at(m, x, y, a)
                        detail = f"want ({x}, {y}, {a:.1f}) got ({m.x:.1f}, {m.y:.1f}, {m.angle_deg:.2f}) score {m.score:.4f}"
                    except RuntimeError as exc:
                        ms, ok, detail = (time.perf_counter() - start) * 1e3, False, f"want ({x}, {y}, {a:.1f}): {exc}"
                    results.append((kind, case, name, ok, ms, detail))
                    if not rotation:
                        r = cv2.matchTemplate(scene, np.ascontiguousarray(img[y:y + TPL, x:x + TPL]), cv2.TM_CCOEFF_NORMED)
                        _, _, _, (bx, by) = cv2.minMaxLoc(r)
                        results.append((kind, "no rotation, OpenCV", name, (bx, by) == (x, y), 0.0, ""))
    return results


def by_case(rows):
    """((scenes, case), its rows) for each kind of scene and case, in the order they first come."""
    for key in dict.fromkeys((r[0], r[1]) for r in rows):
        yield key, [r for r in rows if (r[0], r[1]) == key]


def time_cells(times):
    return f"{statistics.median(times):.1f} | {statistics.mean(times):.1f} | {max(times):.1f}"


def report(results):
    print(f"| scenes | case | found | median ms (warm) | mean ms | max ms |")
    print("|---|---|---|---|---|---|")
    total_ok = total = 0
    for (kind, case), rows in by_case(results):
        ok = sum(r[3] for r in rows)
        ms = time_cells([r[4] for r in rows]) if "OpenCV" not in case else "- | - | -"
        if "OpenCV" not in case:
            total_ok, total = total_ok + ok, total + len(rows)
        print(f"| {kind} | {case} | {ok}/{len(rows)} | {ms} |")
    print(f"\nquillet in all: {total_ok}/{total} ({100.0 * total_ok / total:.1f}%)")
    misses = [r for r in results if not r[3] and "OpenCV" not in r[1]]
    if misses:
        print("\nmisses:")
        for kind, case, name, _, _, detail in misses:
            print(f"  {case:14} {name:18} {detail}")


def degraded(img, rng):
    """A gain and offset, Gaussian noise of sigma 4, then JPEG at quality 80."""
    f = img.astype(np.float64) * 1.1 + 8.0 + rng.normal(0.0, 4.0, img.shape)
    jpeg = io.BytesIO()
    Image.fromarray(np.clip(np.rint(f), 0, 255).astype(np.uint8)).save(jpeg, "JPEG", quality=80)
    return np.asarray(Image.open(jpeg))


def turned_cubic(img, cx, cy, angle_deg):
    """Content turned clockwise on screen by angle_deg about (cx, cy), by OpenCV's cubic warp:
    resampled otherwise than quillet turns its templates."""
    m = cv2.getRotationMatrix2D((cx, cy), -angle_deg, 1.0)
    return cv2.warpAffine(img, m, (img.shape[1], img.shape[0]), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT)


def timed(search):
    """What search() returned, or the exception that stopped it, and the milliseconds it took;
    a first call builds what later calls find ready (rotations), the second is timed (or the
    first, when it raises)."""
    start = time.perf_counter()
    try:
        search()
        start = time.perf_counter()
        value = search()
    except (RuntimeError, ValueError, LookupError) as exc:
        value = exc
    return value, (time.perf_counter() - start) * 1e3


def searched(finder, scene, x, y, angle, label, better):
    """Whether find finds the copy at (x, y, angle), and its time. Notes in `better` when
    find_all(5)[0] scores above find: the best match should not depend on how many are asked."""
    m, ms = timed(lambda: finder.find(scene))
    if isinstance(m, Exception):
        return False, ms
    wide, _ = timed(lambda: finder.find_all(scene, 5))
    if not isinstance(wide, Exception) and wide and wide[0].score > m.score:
        better.append(f"{label}: find {m.score:.4f} at ({m.x:.1f}, {m.y:.1f}, {m.angle_deg:.1f}), "
                      f"find_all(5)[0] {wide[0].score:.4f} at ({wide[0].x:.1f}, {wide[0].y:.1f}, {wide[0].angle_deg:.1f})")
    return found_at(m, x, y, angle), ms


def small_templates(per_size, options, only, better):
    """Small templates in a degraded copy of their photograph, without rotation, beside the full
    search of the same metric: (kind, case, found, found by OpenCV, ms) per template."""
    rng = np.random.default_rng(24)
    rows = []
    for kind, names in [("photos", PHOTOS), ("textures", TEXTURES)]:
        for name in names:
            img = gray_u8(getattr(data, name)())
            scene = degraded(img, rng)
            for size in SMALL_SIZES:
                for x, y in patches(img, rng, per_size, size):
                    if only and name not in only:
                        continue
                    tpl = np.ascontiguousarray(img[y:y + size, x:x + size])
                    ok, ms = searched(quillet.Finder(tpl, **options), scene, x, y, 0.0,
                                      f"{name} {size} px at ({x}, {y})", better)
                    _, _, _, (bx, by) = cv2.minMaxLoc(cv2.matchTemplate(scene, tpl, cv2.TM_CCOEFF_NORMED))
                    rows.append((kind, f"{size} px", ok, math.hypot(bx - x, by - y) <= POS_TOL, ms))
    return rows


def turned_templates(per_size, options, only, better):
    """Templates in their photograph turned by a random angle by OpenCV's cubic warp, with noise
    of sigma 2, searched with rotation: (kind, case, found, None, ms) per template."""
    rng = np.random.default_rng(25)
    rows = []
    for kind, names in [("photos", PHOTOS), ("textures", TEXTURES)]:
        for name in names:
            img = gray_u8(getattr(data, name)())
            for size in TURNED_SIZES:
                for x, y in patches(img, rng, per_size, size):
                    a = float(rng.uniform(-180, 180))
                    noise = rng.normal(0.0, 2.0, img.shape)
                    if only and name not in only:
                        continue
                    scene = turned_cubic(img, x + (size - 1) / 2, y + (size - 1) / 2, a)
                    scene = np.clip(np.rint(scene + noise), 0, 255).astype(np.uint8)
                    finder = quillet.Finder(np.ascontiguousarray(img[y:y + size, x:x + size]), rotation=True, **options)
                    ok, ms = searched(finder, scene, x, y, a, f"{name} {size} px at ({x}, {y}, {a:.1f})", better)
                    rows.append((kind, f"{size} px turned", ok, None, ms))
    return rows


def masked_parts(per_size, options, only, better):
    """Masked parts pasted into another photograph, searched with their mask and without it:
    (kind, case, found, found without the mask, ms) per part. A turned part is warped with its
    surroundings and pasted where its warped mask is at least one half: every pixel the part's
    own turned mask counts is then the part's, resampled as a camera would see it turned."""
    rng = np.random.default_rng(26)
    rows = []
    for i, name in enumerate(PHOTOS):
        img = gray_u8(getattr(data, name)())
        background = gray_u8(getattr(data, PHOTOS[(i + 1) % len(PHOTOS)])())
        for x, y in patches(img, rng, per_size):
            for shape, mask in MASKS.items():
                for case, a in (("upright", 0.0), ("turned", float(rng.uniform(-180, 180)))):
                    bh, bw = background.shape
                    bx, by = int(rng.integers(24, bw - TPL - 24)), int(rng.integers(24, bh - TPL - 24))
                    noise = rng.normal(0.0, 2.0, background.shape)
                    if only and name not in only:
                        continue
                    part, counted = img[y - 16:y + TPL + 16, x - 16:x + TPL + 16], np.pad(mask, 16).astype(np.float32)
                    if a:
                        part, counted = (turned_cubic(v, TPL / 2 + 15.5, TPL / 2 + 15.5, a) for v in (part, counted))
                    scene = background.astype(np.float64)
                    window = scene[by - 16:by + TPL + 16, bx - 16:bx + TPL + 16]
                    window[counted >= 0.5] = part[counted >= 0.5]
                    scene = np.clip(np.rint(scene + noise), 0, 255).astype(np.uint8)
                    tpl = np.ascontiguousarray(img[y:y + TPL, x:x + TPL])
                    label = f"{name} {shape} at ({x}, {y}) into ({bx}, {by}, {a:.1f})"
                    ok, ms = searched(quillet.Finder(tpl, mask=mask, rotation=bool(a), **options), scene, bx, by, a, label,
                                      better)
                    plain = quillet.Finder(tpl, rotation=bool(a), **options).find(scene)
                    rows.append(("photos", f"{shape} {case}", ok, found_at(plain, bx, by, a), ms))
    return rows


def corner_parts(per_size, options, only, better):
    """Parts whose structure lies in their corners, in their photograph turned by OpenCV's cubic
    warp: (kind, case, found, None, ms) per part."""
    rng = np.random.default_rng(27)
    rows = []
    corner = 12
    for name in PHOTOS:
        img = gray_u8(getattr(data, name)())
        for x, y in patches(img, rng, per_size):
            for kept in ("four corners", "one corner"):
                for case, a in (("37 deg", 37.0), ("random angle", float(rng.uniform(-180, 180)))):
                    noise = rng.normal(0.0, 2.0, img.shape)
                    if only and name not in only:
                        continue
                    part = img[y:y + TPL, x:x + TPL]
                    flat = np.full_like(part, int(part.mean()))
                    for ys, xs in ((slice(0, corner), slice(0, corner)), (slice(0, corner), slice(-corner, None)),
                                   (slice(-corner, None), slice(0, corner)), (slice(-corner, None), slice(-corner, None))):
                        flat[ys, xs] = part[ys, xs]
                        if kept == "one corner":
                            break
                    if flat.std() < 4.0:
                        continue
                    scene = img.copy()
                    scene[y:y + TPL, x:x + TPL] = flat
                    scene = turned_cubic(scene, x + (TPL - 1) / 2, y + (TPL - 1) / 2, a)
                    scene = np.clip(np.rint(scene + noise), 0, 255).astype(np.uint8)
                    finder = quillet.Finder(flat, rotation=True, **options)
                    ok, ms = searched(finder, scene, x, y, a, f"{name} {kept} at ({x}, {y}, {a:.1f})", better)
                    rows.append(("photos", f"{kept}, {case}", ok, None, ms))
    return rows


def score_in_place(tpl, scene, x, y, angle, scale, options):
    """The best score within half a percent of `scale`, a degree of `angle` and about a pixel of
    the part's centre: what the part scores where it was put; None where nothing is found."""
    around = dict(options, scale_range=(scale / 1.005, scale * 1.005))
    if angle:
        around.update(rotation=True, angle_range=(angle - 1, angle + 1))
    c = (TPL - 1) // 2
    try:
        return quillet.Finder(tpl, **around).find(scene, region=(x + c - 1, y + c - 1, 4, 4)).score
    except (quillet.NotFound, ValueError):
        return None


def scaled_parts(per_size, options, only, errors, misses):
    """Parts in their photograph resized about their centre (and turned) by OpenCV's cubic warp:
    (kind, case, found, None, ms) per part; each found part's relative scale error goes to
    `errors`, and a line per part missed to `misses`, with the score the part has in place."""
    rng = np.random.default_rng(28)
    rows = []
    for kind, names in [("photos", PHOTOS), ("textures", TEXTURES)]:
        for name in names:
            img = gray_u8(getattr(data, name)())
            for x, y in patches(img, rng, 2 * per_size):
                for case in ("scaled", "scaled and turned"):
                    s = float(np.exp(rng.uniform(*np.log(SCALES))))
                    a = float(rng.uniform(-180, 180)) if case != "scaled" else 0.0
                    noise = rng.normal(0.0, 2.0, img.shape)
                    if only and name not in only:
                        continue
                    m = cv2.getRotationMatrix2D((x + (TPL - 1) / 2, y + (TPL - 1) / 2), -a, s)
                    scene = cv2.warpAffine(img, m, (img.shape[1], img.shape[0]), flags=cv2.INTER_CUBIC,
                                           borderMode=cv2.BORDER_REFLECT)
                    scene = np.clip(np.rint(scene + noise), 0, 255).astype(np.uint8)
                    tpl = np.ascontiguousarray(img[y:y + TPL, x:x + TPL])
                    finder = quillet.Finder(tpl, rotation=bool(a), scale_range=SCALES, **options)
                    found, ms = timed(lambda: finder.find(scene))
                    ok = not isinstance(found, Exception) and found_at(found, x, y, a)
                    if ok:
                        errors.append(abs(found.scale / s - 1.0))
                    ok = ok and errors[-1] <= SCALE_TOL
                    rows.append((kind, case, ok, None, ms))
                    if not ok and not isinstance(found, Exception):
                        misses.append((name, case, (x, y, a, s), found, score_in_place(tpl, scene, x, y, a, s, options)))
    return rows


def report_misses(misses):
    """The parts missed, and how many of them score at least as high elsewhere as in place."""
    elsewhere = [m for m in misses if m[4] is None or m[3].score >= m[4]]
    print(f"misses: {len(misses)}, of which {len(elsewhere)} score at least as high where found as in place "
          f"(there the template's ZNCC does not single out the part's place or scale)")
    for name, case, (x, y, a, s), m, in_place in misses:
        place = "none" if in_place is None else f"{in_place:.4f}"
        print(f"  {case:18s} {name:18s} want ({x}, {y}, {a:.1f}, x{s:.3f}) got ({m.x:.1f}, {m.y:.1f}, "
              f"{m.angle_deg:.1f}, x{m.scale:.3f}) score {m.score:.4f}, in place {place}")


def report_searches(rows, better, compared="exhaustive"):
    print(f"| scenes | case | quillet found | {compared} found | median ms (warm) | mean ms | max ms |")
    print("|---|---|---|---|---|---|---|")
    for (kind, case), sel in by_case(rows):
        exhaustive = "-" if sel[0][3] is None else f"{sum(r[3] for r in sel)}/{len(sel)}"
        print(f"| {kind} | {case} | {sum(r[2] for r in sel)}/{len(sel)} | {exhaustive} | {time_cells([r[4] for r in sel])} |")
    ok = sum(r[2] for r in rows)
    exhaustive = f", {compared} {sum(r[3] for r in rows)}/{len(rows)}" if rows[0][3] is not None else ""
    print(f"\nquillet in all: {ok}/{len(rows)} ({100.0 * ok / len(rows):.1f}%){exhaustive}")
    print(f"find_all(5)[0] scored above find in {len(better)} of {len(rows)} searches")
    for line in better:
        print(f"  {line}")


def pasted_instances(options, notes):
    """Six copies of a part of the camera photograph pasted into grass, upright or each turned by
    a random angle (OpenCV's cubic warp): (kind, case, copies found, copies, duplicates,
    pairs within half a template, ms) per scene, from find_all(6)."""
    rng = np.random.default_rng(26)
    source, background = gray_u8(data.camera()), gray_u8(data.grass())
    rows = []
    for rotation in (False, True):
        case = "turned" if rotation else "upright"
        for _ in range(6):
            size = int(rng.choice([24, 32, 48]))
            x, y = patches(source, rng, 1, size)[0]
            scene = background.copy()
            spots, truth = [], []
            while len(spots) < 6:  # top-left corners two sizes apart, with room for the turned footprint
                px = int(rng.integers(size, scene.shape[1] - 2 * size))
                py = int(rng.integers(size, scene.shape[0] - 2 * size))
                if all(max(abs(px - qx), abs(py - qy)) > 2 * size for qx, qy in spots):
                    spots.append((px, py))
            for px, py in spots:
                a = float(rng.uniform(-180, 180)) if rotation else 0.0
                around = source[y - size // 2:y + size + size // 2, x - size // 2:x + size + size // 2]
                c = (around.shape[1] - 1) / 2
                inner = (turned_cubic(around, c, c, a) if rotation else around)[size // 4:size // 4 + size + size // 2,
                                                                                size // 4:size // 4 + size + size // 2]
                scene[py - size // 4:py - size // 4 + inner.shape[0], px - size // 4:px - size // 4 + inner.shape[1]] = inner
                truth.append((px, py, a))
            finder = quillet.Finder(np.ascontiguousarray(source[y:y + size, x:x + size]), rotation=rotation, **options)
            found, ms = all_found(finder, scene, 6)
            # A match on a copy: its centre within half a template of the copy's.
            on = [next((i for i, (px, py, _) in enumerate(truth) if math.hypot(m.x - px, m.y - py) < size / 2), None)
                  for m in found]
            hits = sum(any(found_at(m, px, py, a) for m in found) for px, py, a in truth)
            twice = reported_twice(on)
            close = close_pairs(found, size / 2)
            rows.append(("six pasted copies", case, hits, 6, twice, close, ms))
            if hits < 6 or twice or close:
                notes.append(f"six copies {case}, {size} px: {hits}/6 found, {twice} reported twice, "
                             f"{close} pairs within half a template")
    return rows


def close_pairs(matches, distance):
    return sum(1 for i, m in enumerate(matches) for n in matches[:i] if math.dist(m.center, n.center) < distance)


def reported_twice(on):
    """How many matches lie on an instance a better match lies on already; `on` names each
    match's instance, or None."""
    return sum(1 for i, instance in enumerate(on) if instance is not None and instance in on[:i])


def all_found(finder, scene, k):
    """find_all(k) and its time; [] when it fails."""
    found, ms = timed(lambda: finder.find_all(scene, k))
    return ([] if isinstance(found, Exception) else found), ms


def coin_centres(coins):
    """The centre and radius of each coin of scikit-image's coins photograph: a watershed of its
    edges from dark (background) and bright (coin) markers, holes filled."""
    markers = np.zeros_like(coins)
    markers[coins < 30], markers[coins > 150] = 1, 2
    regions = ndimage.binary_fill_holes(segmentation.watershed(filters.sobel(coins), markers) - 1)
    labels = measure.label(morphology.remove_small_objects(regions, 200))
    return [(p.centroid[1], p.centroid[0], math.sqrt(p.area / math.pi)) for p in measure.regionprops(labels)]


def coins_instances(options, notes):
    """find_all(24) of one coin (coins[187:233, 140:186]) in the coins photograph, upright and
    with rotation. A match finds the coin on which it puts the template's own coin: its
    centre, turned with the match, within half that coin's radius of the coin's centre."""
    coins = data.coins()
    centres = coin_centres(coins)
    x0, y0, size = 140, 187, 46
    cx, cy = x0 + (size - 1) / 2, y0 + (size - 1) / 2
    own = min(centres, key=lambda c: math.dist(c[:2], (cx, cy)))
    dx, dy = own[0] - cx, own[1] - cy
    rows = []
    for rotation in (False, True):
        finder = quillet.Finder(np.ascontiguousarray(coins[y0:y0 + size, x0:x0 + size]), rotation=rotation, **options)
        found, ms = all_found(finder, coins, 24)
        on = []
        for m in found:
            t = math.radians(m.angle_deg)
            px = m.center[0] + math.cos(t) * dx - math.sin(t) * dy
            py = m.center[1] + math.sin(t) * dx + math.cos(t) * dy
            i = min(range(len(centres)), key=lambda i: math.dist((px, py), centres[i][:2]))
            on.append(i if math.dist((px, py), centres[i][:2]) <= centres[i][2] / 2 else None)
        hits = len(set(on) - {None})
        twice = reported_twice(on)
        close = close_pairs(found, size / 2)
        case = "turned" if rotation else "upright"
        rows.append(("coins", case, hits, len(centres), twice, close, ms))
        notes.append(f"coins {case}: {len(found)} matches, {hits} of {len(centres)} coins, {twice} on a coin found "
                     f"already, {on.count(None)} on no coin, {close} pairs within half a coin")
    return rows


def report_instances(rows, notes):
    print("| scenes | case | copies found | reported twice | pairs within half a template | median ms (warm) | mean ms | max ms |")
    print("|---|---|---|---|---|---|---|---|")
    for (kind, case), sel in by_case(rows):
        print(f"| {kind} | {case} | {sum(r[2] for r in sel)}/{sum(r[3] for r in sel)} | {sum(r[4] for r in sel)} | "
              f"{sum(r[5] for r in sel)} | {time_cells([r[6] for r in sel])} |")
    print()
    for line in notes:
        print(line)


def parse_settings(items):
    out = {}
    for item in items:
        key, value = item.split("=", 1)
        out[key] = float(value) if "." in value or "e" in value else int(value)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sections", nargs="*", metavar="SECTION",
                    help=f"{', '.join(SECTIONS)}: the sections to run, in that order (default: all)")
    ap.add_argument("--per-scene", type=int, default=10, help="classic: templates per scene")
    ap.add_argument("--per-size", type=int, default=3, help="small and turned: templates per scene and size")
    ap.add_argument("--set", action="append", default=[], help="MatchConfig setting, e.g. beam_width=16")
    ap.add_argument("--compile", action="append", default=[], help="CompileConfig setting, e.g. max_levels=3")
    ap.add_argument("--only", nargs="+", help="only these scenes (the others' copies are skipped, not redrawn)")
    args = ap.parse_args()
    overrides, compile_overrides = parse_settings(args.set), parse_settings(args.compile)
    options = {**overrides, **compile_overrides}
    sections = args.sections or SECTIONS
    if set(sections) - set(SECTIONS):
        ap.error(f"no section {sorted(set(sections) - set(SECTIONS))[0]!r}; the sections are {', '.join(SECTIONS)}")
    unrotated = []  # the milliseconds of every search without rotation
    if "classic" in sections:
        results = run([("photos", PHOTOS), ("textures", TEXTURES)], args.per_scene, overrides, compile_overrides,
                      args.only)
        report(results)
        unrotated += [r[4] for r in results if r[1] == "no rotation"]
    if "small" in sections:
        print("\n### Templates of 12 to 48 px without rotation in degraded scenes (gain, noise, JPEG), "
              "beside OpenCV's full search\n")
        better = []
        rows = small_templates(args.per_size, options, args.only, better)
        report_searches(rows, better)
        unrotated += [r[4] for r in rows]
    if "turned" in sections:
        print("\n### Templates of 32 to 64 px in scenes turned by OpenCV's cubic warp, with noise, searched "
              "with rotation\n")
        better = []
        report_searches(turned_templates(args.per_size, options, args.only, better), better)
    if "instances" in sections:
        print("\n### Several instances: find_all(6) of six pasted copies, find_all(24) of a coin\n")
        notes = []
        report_instances(pasted_instances(options, notes) + coins_instances(options, notes), notes)
    if "masked" in sections:
        print("\n### Masked parts pasted into another photograph, upright and turned by OpenCV's cubic warp, with "
              "noise, searched with their mask beside the same search without it\n")
        better = []
        report_searches(masked_parts(args.per_size, options, args.only, better), better, "without the mask")
    if "scaled" in sections:
        print(f"\n### Parts resized by a factor in {list(SCALES)} (and turned) by OpenCV's cubic warp, with noise, "
              f"searched with that scale range\n")
        errors, misses = [], []
        report_searches(scaled_parts(args.per_size, options, args.only, errors, misses), [])
        print(f"median scale error of the parts found in place: {100 * statistics.median(errors):.2f}%, "
              f"largest {100 * max(errors):.2f}%")
        report_misses(misses)
    if "corners" in sections:
        print("\n### Parts whose structure lies in their corners, in their photograph turned by OpenCV's cubic warp, "
              "with noise, searched with rotation\n")
        better = []
        report_searches(corner_parts(args.per_size, options, args.only, better), better)
    if unrotated:
        print(f"\nevery search without rotation ({len(unrotated)}): median {statistics.median(unrotated):.2f} ms, "
              f"mean {statistics.mean(unrotated):.2f} ms, longest {max(unrotated):.1f} ms")


if __name__ == "__main__":
    sys.exit(main())
