"""Speed benchmark against OpenCV on real photographs.

Times quillet's matches and one cv2.matchTemplate (TM_CCOEFF_NORMED, one OpenCV thread) on
the same scenes, in one run, and prints the ratio of each quillet match to that one call.
Scenes are scikit-image photographs resized to the stated size; the template is a 64x64
window cut from the upright scene, and the rotated cases search a copy of the scene turned
by 30 degrees. Then times the package's constrained searches against their unconstrained
baseline on the same 640x480 scenes (serial), each with the bound it is held to. Also reports a
fresh process's warm calls and the peak memory of matching a 20000x20000 image.
"""
import argparse
import json
import resource
import statistics
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
from skimage import data

import _quillet as q
import quillet
from support.photos import gray_u8

PHOTOS = ["camera", "astronaut", "coffee", "rocket"]
TPL = 64


def scene(name, w, h):
    return cv2.resize(gray_u8(getattr(data, name)()), (w, h), interpolation=cv2.INTER_AREA)


def rotated(img, angle_deg):
    h, w = img.shape
    m = cv2.getRotationMatrix2D(((w - 1) / 2, (h - 1) / 2), -angle_deg, 1.0)
    return cv2.warpAffine(img, m, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)


def template_of(img):
    h, w = img.shape
    y, x = (h - TPL) // 2 + 17, (w - TPL) // 2 - 23
    return np.ascontiguousarray(img[y:y + TPL, x:x + TPL])


def median_ms(fn, repeat):
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times)


def matcher(tpl, rotation, parallel, metric="zncc"):
    t = q.Template(tpl)
    compiled = t.compile() if rotation else t.compile_no_rotation()
    return compiled.matcher(q.MatchConfig(metric=metric, rotation="enabled" if rotation else "disabled",
                                          parallel=parallel))


def speed_table(repeat):
    rows = []
    for size in [(640, 480), (2560, 1920)]:
        for name in PHOTOS:
            img = scene(name, *size)
            tpl = template_of(img)
            turned = rotated(img, 30.0)
            cv_ms = median_ms(lambda: cv2.matchTemplate(img, tpl, cv2.TM_CCOEFF_NORMED), repeat)
            cases = [("unrotated serial", img, False, False), ("unrotated parallel", img, False, True)]
            if size == (640, 480):
                cases += [("rotated serial", turned, True, False), ("rotated parallel", turned, True, True)]
            for label, im, rot, par in cases:
                m = matcher(tpl, rot, par)
                ms = median_ms(lambda: m.match_image(im), repeat)
                rows.append((f"{size[0]}x{size[1]}", name, label, ms, cv_ms))
    return rows


_Y, _X = np.mgrid[:TPL, :TPL]
DISC = (_X - 31.5) ** 2 + (_Y - 31.5) ** 2 <= 31.5 ** 2


def finding(tpl, ask=None, **options):
    """A Finder's find on a scene, with find's keywords `ask`."""
    finder = quillet.Finder(tpl, **options)
    return lambda im: finder.find(im, **(ask or {}))


QUARTER = dict(region=(160, 120, 320, 240))
SCALES = (0.8, 1.25)
# (search, bound, scene turned 30 degrees, the search and its baseline for a template)
CONSTRAINED = [
    ("masked (disc), upright", 1.2, False, lambda t: finding(t, mask=DISC), finding),
    ("masked (disc), rotated", 1.2, True, lambda t: finding(t, mask=DISC, rotation=True),
     lambda t: finding(t, rotation=True)),
    ("angle range (-15, 15)", 0.25, False, lambda t: finding(t, rotation=True, angle_range=(-15, 15)),
     lambda t: finding(t, rotation=True)),
    ("region of a quarter, upright", 0.4, False, lambda t: finding(t, QUARTER), finding),
    ("region of a quarter, rotated", 0.4, True, lambda t: finding(t, QUARTER, rotation=True),
     lambda t: finding(t, rotation=True)),
    ("scale [0.8, 1.25] with rotation", 3.0, True, lambda t: finding(t, rotation=True, scale_range=SCALES),
     lambda t: finding(t, rotation=True)),
    ("scale [0.8, 1.25] without rotation", 3.0, False, lambda t: finding(t, scale_range=SCALES), finding),
    # The package turns the whole template; the extension's own canvas loses its corners.
    ("whole footprint, rotated", 1.3, True, lambda t: finding(t, rotation=True),
     lambda t: matcher(t, True, False).match_image),
]


def constrained_table(repeat):
    """(search, bound, photo, ms, baseline ms) for each constrained search on each photograph at
    640x480, the copy upright or turned by 30 degrees."""
    rows = []
    for name in PHOTOS:
        img = scene(name, 640, 480)
        tpl, turned = template_of(img), rotated(img, 30.0)
        for label, bound, turn, search, baseline in CONSTRAINED:
            im = turned if turn else img
            run, base = search(tpl), baseline(tpl)
            rows.append((label, bound, name, median_ms(lambda: run(im), repeat), median_ms(lambda: base(im), repeat)))
    return rows


def opencv_grid_seconds(img, tpl, rotation):
    """What a loop of cv2.matchTemplate over the scale (and angle) grid of quillet's finest level
    would take on `img`, from the median of a sample of its calls, and the grid's size."""
    finder = quillet.Finder(tpl, rotation=rotation, scale_range=SCALES)
    scales = finder.model.scales(0)
    # Level 0's angle step: the coarse step halved per finer level, down to the minimum.
    config = q.CompileConfig()
    step = max(config.coarse_step_deg / 2 ** (finder.model.num_levels - 1), config.min_step_deg)
    angles = [float(a) for a in np.arange(-180, 180, step)] if rotation else [0.0]
    poses = [(scales[i % len(scales)], angles[(7 * i) % len(angles)]) for i in range(9)]

    def one(scale, angle):
        m = cv2.getRotationMatrix2D(((TPL - 1) / 2, (TPL - 1) / 2), -angle, scale)
        cv2.matchTemplate(img, cv2.warpAffine(tpl, m, (TPL, TPL), flags=cv2.INTER_LINEAR), cv2.TM_CCOEFF_NORMED)

    per_call = statistics.median(median_ms(lambda: one(*pose), 3) for pose in poses) / 1e3
    return per_call * len(scales) * len(angles), len(scales) * len(angles)


def two_threads_speedup(repeat):
    """Serial rotated matches of the four photographs: one thread doing 2n rounds of them against
    two threads doing n each, so both threads carry the same work; the matches run without the
    interpreter lock. This is what the machine's two cores give independent searches, the
    ceiling of one parallel search's speedup."""
    scenes = [rotated(scene(name, 640, 480), 30.0) for name in PHOTOS]
    matchers = [matcher(template_of(scene(name, 640, 480)), True, False) for name in PHOTOS]

    def work(rounds):
        for _ in range(rounds):
            for m, s in zip(matchers, scenes):
                m.match_image(s)

    work(1)
    t0 = time.perf_counter()
    work(2 * repeat)
    one = time.perf_counter() - t0
    threads = [threading.Thread(target=work, args=(repeat,)) for _ in range(2)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return one / (time.perf_counter() - t0)


def fresh_process_ms(calls=20):
    """Warm unrotated serial ZNCC calls in a new process, which has not grown its heap yet."""
    code = f"""
import json, time, numpy as np, _quillet as q, cv2
from skimage import data
img = cv2.resize(data.camera(), (640, 480), interpolation=cv2.INTER_AREA)
tpl = np.ascontiguousarray(img[225:289, 265:329])
m = q.Template(tpl).compile_no_rotation().matcher(q.MatchConfig())
m.match_image(img)
t = []
for _ in range({calls}):
    t0 = time.perf_counter(); m.match_image(img); t.append((time.perf_counter() - t0) * 1e3)
print(json.dumps(sorted(t)[len(t) // 2]))
"""
    return json.loads(subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout)


def peak_memory(metric, parallel, side=20000):
    """Peak resident memory of one match on a side x side image, beyond the image itself."""
    code = f"""
import json, resource, numpy as np, _quillet as q
rng = np.random.default_rng(1)
img = rng.integers(0, 256, size=({side}, {side}), dtype=np.uint8)
tpl = img[5000:5064, 7000:7064].copy()
m = q.Template(tpl).compile_no_rotation().matcher(q.MatchConfig(metric="{metric}", parallel={parallel}))
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r = m.match_image(img)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps([base, peak, r.x, r.y]))
"""
    base, peak, x, y = json.loads(
        subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout)
    return base / 2**20, peak / 2**20, (x, y)


def print_table(header, rows):
    """A Markdown table."""
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--no-memory", action="store_true")
    args = ap.parse_args()
    cv2.setNumThreads(1)
    # glibc hands large freed blocks back to the system, and every cv2.matchTemplate call faults
    # its buffers in afresh, until a freed mapping raises the threshold for that: the first
    # photograph's calls took 22 ms instead of 8 at 640x480. One large block freed first puts
    # both libraries in the state of a process that has run a while.
    np.ones(16 << 20, np.uint8)

    print(f"quillet {q.__version__}, OpenCV {cv2.__version__} (1 thread); median of {args.repeat} warm calls\n")
    rows = speed_table(args.repeat)
    print_table(["scene", "photo", "quillet match", "quillet ms", "cv2.matchTemplate ms", "ratio"],
                [[size, name, label, f"{ms:.2f}", f"{cv_ms:.2f}", f"{ms / cv_ms:.3f}"] for size, name, label, ms, cv_ms in rows])
    print("\nmedian ratio per case:")
    for size, label in sorted({(r[0], r[2]) for r in rows}):
        ratios = [r[3] / r[4] for r in rows if r[0] == size and r[2] == label]
        print(f"  {size} {label}: {statistics.median(ratios):.3f}")
    print("\nconstrained searches, 640x480, serial, against their unconstrained baseline:\n")
    constrained = constrained_table(args.repeat)
    print_table(["search", "photo", "ms", "baseline ms", "ratio"],
                [[label, name, f"{ms:.2f}", f"{base_ms:.2f}", f"{ms / base_ms:.3f}"] for label, _, name, ms, base_ms in constrained])
    print("\nmedian ratio per search (bound):")
    for label, bound, *_ in CONSTRAINED:
        ratios = [r[3] / r[4] for r in constrained if r[0] == label]
        print(f"  {label}: {statistics.median(ratios):.3f} ({bound})")
    img = scene(PHOTOS[0], 640, 480)
    tpl, turned = template_of(img), rotated(img, 30.0)
    for rotation, im in ((True, turned), (False, img)):
        seconds, poses = opencv_grid_seconds(im, tpl, rotation)
        finder = quillet.Finder(tpl, rotation=rotation, scale_range=SCALES)
        ms = median_ms(lambda: finder.find(im), args.repeat)
        print(f"cv2.matchTemplate over the same {poses} poses of scale{' and angle' if rotation else ''}, "
              f"{PHOTOS[0]}: about {seconds:.1f} s (from a sample of calls); quillet {ms:.1f} ms, "
              f"{seconds * 1e3 / ms:.0f} times faster")
    print(f"\nfresh process, unrotated serial ZNCC 640x480, median warm call: {fresh_process_ms():.2f} ms")
    print(f"two Python threads each matching the four photographs (rotated, serial): {two_threads_speedup(20):.2f}x one thread")
    if not args.no_memory:
        print("\npeak memory, 20000x20000 image (image alone: 0.37 GiB):")
        for metric, parallel in [("zncc", False), ("zncc", True), ("ssd", False)]:
            base, peak, where = peak_memory(metric, parallel)
            print(f"  {metric} parallel={parallel}: {peak:.2f} GiB peak ({base:.2f} GiB before the match), found at {where}")


if __name__ == "__main__":
    main()
