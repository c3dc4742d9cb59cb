"""How much two matches cover the same place: the overlap of their turned outlines, and the
distinct matches of a list, best first."""
from __future__ import annotations

import math
import numbers
from typing import TYPE_CHECKING, Callable, List, Optional

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from collections.abc import Iterable

    from quillet.match import Match

Polygon = npt.NDArray[np.float64]

# Two matches are one place when their outlines share more than this part of the smaller one,
# unless find_all is given another max_overlap.
MAX_OVERLAP = 0.5


def check_max_overlap(value: object) -> float:
    """A max_overlap given by the caller: a number from 0 to 1."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"max_overlap must be a number, not {type(value).__name__}")
    fraction = float(value)
    if not 0.0 <= fraction <= 1.0:
        raise ValueError(f"max_overlap must lie between 0 and 1, not {value}")
    return fraction


def _signed_area(polygon: Polygon) -> float:
    """The shoelace formula: positive when the vertices run counter-clockwise in axes with y up."""
    x, y = polygon[:, 0], polygon[:, 1]
    return float(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))) / 2


def area(polygon: Polygon) -> float:
    """The area of a simple polygon, (n, 2) vertices in either order."""
    return abs(_signed_area(polygon))


def intersection(subject: Polygon, clip: Polygon) -> Polygon:
    """The intersection of two convex polygons, (n, 2) vertices in either order: `subject`
    clipped by each edge of `clip` in turn (Sutherland-Hodgman). Empty is shape (0, 2)."""
    sign = 1.0 if _signed_area(clip) >= 0 else -1.0
    out = np.asarray(subject, np.float64)
    for a, b in zip(clip, np.roll(clip, -1, axis=0)):
        if len(out) == 0:
            break
        edge = b - a
        # > 0 inside: on the side of the edge the polygon's interior lies.
        side = sign * (edge[0] * (out[:, 1] - a[1]) - edge[1] * (out[:, 0] - a[0]))
        kept = []
        for i in range(len(out)):
            j = (i + 1) % len(out)
            if side[i] >= 0:
                kept.append(out[i])
            if (side[i] >= 0) != (side[j] >= 0):  # the edge i -> j crosses the clip line
                kept.append(out[i] + (out[j] - out[i]) * (side[i] / (side[i] - side[j])))
        out = np.array(kept).reshape(-1, 2)
    return out


def overlap(a: Polygon, b: Polygon) -> float:
    """The area two convex outlines share, as a part of the smaller one's area: 0 apart, 1 when
    one lies inside the other."""
    shared = intersection(a, b)
    return area(shared) / min(area(a), area(b)) if len(shared) >= 3 else 0.0


def convex_hull(points: Polygon) -> Polygon:
    """The convex hull of (n, 2) points, counter-clockwise in axes with y up (Andrew's monotone
    chain), without collinear vertices."""
    ordered = sorted({(float(x), float(y)) for x, y in np.asarray(points, np.float64)})
    if len(ordered) < 3:
        return np.array(ordered, np.float64).reshape(-1, 2)

    def half(chain: List[tuple[float, float]]) -> List[tuple[float, float]]:
        out: List[tuple[float, float]] = []
        for p in chain:
            while len(out) >= 2 and ((out[-1][0] - out[-2][0]) * (p[1] - out[-2][1])
                                     - (out[-1][1] - out[-2][1]) * (p[0] - out[-2][0])) <= 0:
                out.pop()
            out.append(p)
        return out[:-1]

    return np.array(half(ordered) + half(ordered[::-1]), np.float64)


def distinct(matches: Iterable[Match], k: int, max_overlap: float = MAX_OVERLAP,
             outline_of: Optional[Callable[[Match], Polygon]] = None) -> List[Match]:
    """Up to k of `matches`, best first, none whose outline overlaps a better one's by more than
    max_overlap of the smaller one. The outline is outline_of(match), a convex polygon within
    the match's corners (its corners by default)."""
    kept: List[Match] = []
    outlines: List[Polygon] = []
    for m in sorted(matches, key=lambda m: -m.score):
        if len(kept) == k:
            break
        outline = m.corners() if outline_of is None else outline_of(m)
        reach = math.hypot(m.width, m.height) / 2  # outlines whose centres lie farther apart cannot touch
        if all(math.dist(m.center, n.center) >= reach + math.hypot(n.width, n.height) / 2
               or overlap(outline, other) <= max_overlap for n, other in zip(kept, outlines)):
            kept.append(m)
            outlines.append(outline)
    return kept
