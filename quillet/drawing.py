"""Pictures of matches: the scene with each match's turned outline and its label."""
from __future__ import annotations

from typing import TYPE_CHECKING, Union

import numpy as np
import numpy.typing as npt

from quillet.finder import Match
from quillet.images import ImageLike, to_gray

if TYPE_CHECKING:
    from collections.abc import Sequence

__all__ = ["draw"]


def draw(image: ImageLike, matches: Union[Match, Sequence[Match]], color: tuple[int, int, int] = (255, 40, 40)) -> npt.NDArray[np.uint8]:
    """An RGB copy of `image` with each match's turned outline, a tick on its top edge, and
    a label with its angle and score. Needs Pillow."""
    from PIL import Image, ImageDraw  # type: ignore[import]

    if isinstance(image, np.ndarray) and image.ndim == 3 and image.shape[2] in (3, 4) and image.dtype == np.uint8:
        canvas = Image.fromarray(np.ascontiguousarray(image[..., :3]), "RGB")
    else:
        canvas = Image.fromarray(to_gray(image)).convert("RGB")
    pen = ImageDraw.Draw(canvas)
    for m in [matches] if isinstance(matches, Match) else matches:
        corners = [tuple(p) for p in m.corners()]
        pen.line(corners + corners[:1], fill=color, width=2)
        top_mid = ((corners[0][0] + corners[1][0]) / 2, (corners[0][1] + corners[1][1]) / 2)
        pen.line([m.center, top_mid], fill=color, width=1)
        x, y = min(p[0] for p in corners), min(p[1] for p in corners)
        pen.text((x, max(0.0, y - 12)), f"{m.angle_deg:.1f}\N{DEGREE SIGN} {m.score:.3f}", fill=color)
    return np.asarray(canvas)
