"""Pictures of matches: the scene with each match's turned outline and its label."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Tuple, Union

import numpy as np
import numpy.typing as npt

from quillet.match import Match
from quillet.images import ImageLike, to_gray

if TYPE_CHECKING:
    from collections.abc import Sequence

__all__ = ["draw"]

Box = Tuple[int, int, int, int]  # left, top, right, bottom

# Line widths and label text grow with the picture, so that they read alike at any size: the
# text's pixels are Pillow's default bitmap font, enlarged this many times per 600 pixels of
# the picture's smaller side.
_PIXELS_PER_STEP = 600


def _label(m: Match) -> str:
    text = f"score {m.score:.3f}  {m.angle_deg:.1f}\N{DEGREE SIGN}"
    return text if m.scale == 1.0 else f"{text}  x{m.scale:.3f}"


def _free_spot(wanted: Tuple[int, int], size: Tuple[int, int], taken: List[Box], bounds: Tuple[int, int]) -> Box:
    """Where a label of `size` goes: at `wanted` (clamped into the picture), or the nearest spot
    below it, a little apart, that no earlier label covers."""
    width, height = size
    x = min(max(0, wanted[0]), max(0, bounds[0] - width))
    y = min(max(0, wanted[1]), max(0, bounds[1] - height))
    for _ in range(len(taken) + 1):
        box = (x, y, x + width, y + height)
        clash = [t for t in taken if box[0] < t[2] and t[0] < box[2] and box[1] < t[3] and t[1] < box[3]]
        if not clash:
            return box
        y = max(t[3] for t in clash) + max(1, height // 8)
    return (x, y, x + width, y + height)


def _text_stamp(text: str, zoom: int) -> Any:
    """The text in Pillow's default font as a mask, enlarged `zoom` times without blurring."""
    from PIL import Image, ImageDraw, ImageFont  # type: ignore[import]

    font = ImageFont.load_default()
    left, top, right, bottom = ImageDraw.Draw(Image.new("L", (1, 1))).textbbox((0, 0), text, font=font)
    stamp = Image.new("L", (right + 2, bottom + 2), 0)
    ImageDraw.Draw(stamp).text((1, 1), text, fill=255, font=font)
    return stamp.resize((stamp.width * zoom, stamp.height * zoom), Image.NEAREST)


def draw(image: ImageLike, matches: Union[Match, Sequence[Match]], color: tuple[int, int, int] = (255, 40, 40)) -> npt.NDArray[np.uint8]:
    """An RGB copy of `image` with each match's turned (and scaled) outline, a tick on its top
    edge, and a label with its score, angle and (when not 1) scale. Lines and labels grow with
    the picture; labels of neighbouring matches are moved apart rather than drawn over each
    other, each on a dark backing. Needs Pillow."""
    from PIL import Image, ImageDraw

    if isinstance(image, np.ndarray) and image.ndim == 3 and image.shape[2] in (3, 4) and image.dtype == np.uint8:
        canvas = Image.fromarray(np.ascontiguousarray(image[..., :3]), "RGB")
    else:
        canvas = Image.fromarray(to_gray(image)).convert("RGB")
    zoom = max(1, round(min(canvas.size) / _PIXELS_PER_STEP))
    pen = ImageDraw.Draw(canvas)
    taken: List[Box] = []
    for m in [matches] if isinstance(matches, Match) else matches:
        corners = [tuple(p) for p in m.corners()]
        pen.line(corners + corners[:1], fill=color, width=2 * zoom)
        top_mid = ((corners[0][0] + corners[1][0]) / 2, (corners[0][1] + corners[1][1]) / 2)
        pen.line([m.center, top_mid], fill=color, width=zoom)
        stamp = _text_stamp(_label(m), zoom)
        x, y = min(p[0] for p in corners), min(p[1] for p in corners)
        box = _free_spot((int(x), int(y) - stamp.height - 2 * zoom), stamp.size, taken, canvas.size)
        taken.append(box)
        pen.rectangle((box[0], box[1], box[2] - 1, box[3] - 1), fill=(0, 0, 0))
        canvas.paste(Image.new("RGB", stamp.size, color), box[:2], stamp)
    return np.asarray(canvas)
