"""How much two matches cover the same place: the overlap of their turned outlines (the
extension's own measure, which find_all's distinct places rest on)."""
from __future__ import annotations

import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

import _quillet_find

__all__ = ["MAX_OVERLAP", "check_max_overlap", "overlap"]

Polygon = npt.NDArray[np.float64]

# Two matches are one place when their outlines share more than this part of the smaller one,
# unless find_all is given another max_overlap.
MAX_OVERLAP: float = _quillet_find.MAX_OVERLAP


def check_max_overlap(value: object) -> float:
    """A max_overlap given by the caller: a number from 0 to 1."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"max_overlap must be a number, not {type(value).__name__}")
    fraction = float(value)
    if not 0.0 <= fraction <= 1.0:
        raise ValueError(f"max_overlap must lie between 0 and 1, not {value}")
    return fraction


def overlap(a: Any, b: Any) -> float:
    """The area two convex outlines, (n, 2) vertices in either order, share, as a part of the
    smaller one's area: 0 apart, 1 when one lies inside the other."""
    return float(_quillet_find.overlap(np.asarray(a, np.float64).tolist(), np.asarray(b, np.float64).tolist()))
