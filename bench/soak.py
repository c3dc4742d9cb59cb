"""Soak benchmark: 8 Python threads share one matcher per kind and make mixed calls (serial,
parallel, rotated, top-k) for a while. Checks that every call gives the result the first
call of its kind gave, and reports throughput and resident memory: at the start, each tenth
of the run (threads' scratch and the worker pool settle in the first), and at the end.

    scripts/bench.sh soak [SECONDS]   (default 600)
"""
import random
import resource
import sys
import threading
import time

import _quillet as q
from support.scenes import textured


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def main(seconds):
    scene = textured(240, 320, seed=4, radius=1)
    template = q.Template(scene[60:108, 100:156].copy())
    plain, rotated = template.compile_no_rotation(), template.compile()
    calls = {
        "serial": lambda m: m.match_image(scene),
        "parallel": lambda m: m.match_image(scene),
        "rotated": lambda m: m.match_image(scene),
        "top-5": lambda m: m.match_topk(scene, 5),
    }
    matchers = {
        "serial": plain.matcher(q.MatchConfig()),
        "parallel": plain.matcher(q.MatchConfig(parallel=True)),
        "rotated": rotated.matcher(q.MatchConfig(rotation="enabled", parallel=True)),
        "top-5": rotated.matcher(q.MatchConfig(rotation="enabled")),
    }
    key = lambda r: [(m.x, m.y, m.angle_deg, m.score) for m in (r if isinstance(r, list) else [r])]
    expected = {kind: key(calls[kind](matchers[kind])) for kind in calls}
    counts = {kind: 0 for kind in calls}
    mismatches = []
    lock = threading.Lock()
    start_rss = rss_mib()
    deadline = time.monotonic() + seconds

    def worker(seed):
        pick = random.Random(seed)
        while time.monotonic() < deadline:
            kind = pick.choice(list(calls))
            result = key(calls[kind](matchers[kind]))
            with lock:
                counts[kind] += 1
                if result != expected[kind]:
                    mismatches.append(kind)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    samples = []
    while threads[0].is_alive():
        threads[0].join(seconds / 10)
        samples.append(rss_mib())
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0
    total = sum(counts.values())
    print(f"{elapsed:.0f} s, 8 threads: {total} calls ({total / elapsed:.0f}/s): " +
          ", ".join(f"{k} {v}" for k, v in counts.items()))
    print(f"results differing from the first call: {len(mismatches)}")
    print(f"resident memory: {start_rss:.1f} MiB at the start, then each tenth of the run: " +
          ", ".join(f"{m:.1f}" for m in samples) + f"; {rss_mib():.1f} MiB at the end")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main(float(sys.argv[1]) if len(sys.argv) > 1 else 600.0))
