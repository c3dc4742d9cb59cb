"""Batch speed: images per second of quillet.match_many in this process and on a local Dask
cluster of worker processes, and what the cluster path costs per image.

The batch is N generated 640x480 scenes written as PNG files, each with a 64x64 template
pasted at a random place; the files are read by whoever matches them (this process, or the
workers). Times are the median of --repeat runs of the whole batch after one warm-up batch,
so the cluster's start and its workers' first compile are left out. The cluster's overhead
per image is its worker time per image (workers x wall time / N) less this process's time per
image for the same batch; a batch of tiny images, where matching costs next to nothing,
shows the round trip per image directly (--tiny runs that batch alone). Also prints the size
of a pickled Finder and the time to load it, which compiles the template again.
"""
import argparse
import os
import pickle
import statistics
import tempfile
import time

import numpy as np
from PIL import Image

import quillet
from support.scenes import textured


def write_batch(folder, count, height, width, side, seed=1):
    rng = np.random.default_rng(seed)
    template = textured(side, side, seed)
    paths = []
    for i in range(count):
        scene = textured(height, width, seed + 1 + i)
        y, x = rng.integers(0, height - side), rng.integers(0, width - side)
        scene[y:y + side, x:x + side] = template
        paths.append(os.path.join(folder, f"{height}x{width}-{i:04}.png"))
        Image.fromarray(scene).save(paths[-1])
    return template, paths


def median_seconds(run, repeat):
    run()  # warm-up: imports, the workers' compile, file caches
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        results = run()
        times.append(time.perf_counter() - t0)
        assert not any(getattr(r, "error", None) for r in results), [r.error for r in results if r.error][:3]
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=200)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--tiny", action="store_true", help="only the batch of 24x24 images, where Dask's cost per task shows")
    args = parser.parse_args()
    from distributed import Client, LocalCluster

    def rate(label, seconds, count=args.images):
        print(f"{label}: {count / seconds:7.1f} images/s ({seconds / count * 1e3:.2f} ms per image)")

    print("load average at the start: %.1f %.1f %.1f (%d cores)" % (*os.getloadavg(), os.cpu_count()))
    with tempfile.TemporaryDirectory() as folder:
        tiny_template, tiny = write_batch(folder, args.images, 24, 24, 8)
        if not args.tiny:
            template, scenes = write_batch(folder, args.images, 480, 640, 64)
            finder = quillet.Finder(template)
            for rotation in (False, True):
                spec = pickle.dumps(quillet.Finder(template, rotation=rotation))
                t0 = time.perf_counter()
                pickle.loads(spec)
                print(f"pickled Finder, 64x64, rotation={rotation}: {len(spec)} bytes, loads (compiles) in "
                      f"{(time.perf_counter() - t0) * 1e3:.2f} ms")
            decode = median_seconds(lambda: [quillet.load_image(path) for path in scenes], args.repeat)
            rate("reading the files alone", decode)
            local = median_seconds(lambda: quillet.match_many(scenes, finder, progress=False), args.repeat)
            rate("in process, serial", local)
            rate("in process, parallel=True",
                 median_seconds(lambda: quillet.match_many(scenes, template, parallel=True, progress=False), args.repeat))
        local_tiny = median_seconds(lambda: quillet.match_many(tiny, tiny_template, progress=False), args.repeat)
        rate("in process, 24x24 scenes", local_tiny)
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
                Client(cluster) as client:
            remote_tiny = median_seconds(lambda: quillet.match_many(tiny, tiny_template, client=client, progress=False),
                                         args.repeat)
            rate(f"{args.workers}-worker LocalCluster, 24x24 scenes", remote_tiny)
            if not args.tiny:
                remote = median_seconds(lambda: quillet.match_many(scenes, finder, client=client, progress=False),
                                        args.repeat)
                rate(f"{args.workers}-worker LocalCluster", remote)
        print(f"cluster overhead per image: {(args.workers * remote_tiny - local_tiny) / args.images * 1e3:.2f} ms of "
              "worker time (24x24)")
        if not args.tiny:
            print(f"cluster overhead per image: {(args.workers * remote - local) / args.images * 1e3:.2f} ms of worker "
                  "time (640x480)")
            print(f"speed-up of the cluster over one process: {local / remote:.2f}x")

if __name__ == "__main__":
    main()
