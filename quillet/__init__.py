"""Find where, and at which rotation angle, a grayscale template appears in an image.

    >>> import numpy as np, quillet
    >>> scene = np.random.default_rng(0).integers(0, 256, (240, 320), dtype=np.uint8)
    >>> finder = quillet.Finder(scene[40:104, 60:124])   # a strided crop is fine
    >>> m = finder.find(scene)
    >>> round(m.x), round(m.y), m.angle_deg, m.score
    (60, 40, 0.0, 1.0)

Positions are the template's top-left corner in the scene, in pixels; the template's centre
is at (x + (width - 1) / 2, y + (height - 1) / 2). Angles are degrees, positive turning the
template clockwise as seen on screen (x right, y down). ZNCC scores lie in [-1, 1]; SSD
scores are negated sums of squared differences (0 is perfect), so larger is always better.

Images may be 2-D uint8 arrays in any memory order (strided crops, transposes), RGB or RGBA
uint8 arrays of shape (h, w, 3 or 4), reduced to gray as (77 R + 150 G + 29 B + 128) >> 8
with alpha dropped (the same weights as the PNG loader), or paths to PNG or JPEG files.

match_many finds a template in many images, in this process or on a Dask cluster.
"""
from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, List, Union

import numpy as np

import _quillet
import _quillet_io

if TYPE_CHECKING:
    from collections.abc import Iterator, Sequence

__version__: str = _quillet.__version__
__all__ = ["Match", "Finder", "find", "find_all", "load_image", "to_gray", "draw", "ImageResult", "match_many",
           "match_as_completed"]

ImageLike = Union[np.ndarray, str, "os.PathLike[str]"]


def load_image(path: Union[str, "os.PathLike[str]"]) -> np.ndarray:
    """A PNG or JPEG file (chosen by its extension) as a 2-D uint8 array of luminance."""
    return _quillet_io.load_gray(os.fsencode(path))


def to_gray(image: ImageLike, name: str = "image") -> np.ndarray:
    """`image` as a C-ordered 2-D uint8 array: paths are read, colour is reduced to gray."""
    if isinstance(image, (str, os.PathLike)):
        return load_image(image)
    array = np.asarray(image)
    if array.dtype != np.uint8:
        raise TypeError(f"{name} must hold uint8 pixels, not {array.dtype}")
    if array.ndim == 3 and array.shape[2] in (3, 4):
        rgb = array[..., :3].astype(np.uint32)
        array = ((77 * rgb[..., 0] + 150 * rgb[..., 1] + 29 * rgb[..., 2] + 128) >> 8).astype(np.uint8)
    elif array.ndim == 3 and array.shape[2] == 1:
        array = array[..., 0]
    if array.ndim != 2:
        raise ValueError(f"{name} must be 2-D gray or (h, w, 3 or 4) colour, not of shape {array.shape}")
    return np.ascontiguousarray(array)


@dataclass(frozen=True)
class Match:
    """One placement of the template; unpacks as (x, y, angle_deg, score)."""

    x: float
    y: float
    angle_deg: float
    score: float
    width: int
    height: int

    def __iter__(self) -> Iterator[float]:
        return iter((self.x, self.y, self.angle_deg, self.score))

    @property
    def center(self) -> tuple[float, float]:
        """The template's centre in the scene: where it turns about."""
        return self.x + (self.width - 1) / 2, self.y + (self.height - 1) / 2

    def corners(self) -> np.ndarray:
        """The turned template's outline: a (4, 2) array of (x, y) corners, clockwise from
        the template's own top-left, on the outer edges of its pixels."""
        cx, cy = self.center
        t = math.radians(self.angle_deg)
        c, s = math.cos(t), math.sin(t)
        hw, hh = self.width / 2, self.height / 2
        box = [(-hw, -hh), (hw, -hh), (hw, hh), (-hw, hh)]
        return np.array([(cx + c * dx - s * dy, cy + s * dx + c * dy) for dx, dy in box])


def _config_error(exc: RuntimeError) -> Exception:
    """Configuration checks fail as ValueError; every other library error as it is."""
    text = str(exc)
    return ValueError(text) if text.startswith("invalid config: ") else exc


def _check_k(k: int) -> None:
    if not isinstance(k, int) or isinstance(k, bool) or k < 0:
        raise ValueError(f"k must be a non-negative int, not {k!r}")


class Finder:
    """A template compiled once, to be found in many scenes.

    rotation: search angles too. metric: "zncc" (default) or "ssd". parallel: spread the
    work over the worker pool. max_levels, coarse_step_deg, min_step_deg: how the template
    is compiled. Further keywords are MatchConfig settings (beam_width, min_score, ...).
    A Finder pickles as its template and settings, and compiles again when loaded.
    """

    def __init__(self, template: ImageLike, *, rotation: bool = False, metric: str = "zncc", parallel: bool = False,
                 max_levels: int = 6, coarse_step_deg: float = 10.0, min_step_deg: float = 0.5,
                 **match_options: Any) -> None:
        pixels = to_gray(template, "template")
        try:
            tpl = _quillet.Template(pixels)
            if rotation:
                compiled = tpl.compile(_quillet.CompileConfig(max_levels=max_levels, coarse_step_deg=coarse_step_deg,
                                                              min_step_deg=min_step_deg))
            else:
                compiled = tpl.compile_no_rotation(max_levels=max_levels)
            config = _quillet.MatchConfig(metric=metric, rotation="enabled" if rotation else "disabled",
                                          parallel=parallel, **match_options)
        except RuntimeError as exc:
            raise _config_error(exc) from None
        self._use(compiled, config, int(tpl.width), int(tpl.height))

    def _use(self, compiled: _quillet.CompiledTemplate, config: _quillet.MatchConfig, width: int, height: int) -> None:
        self._compiled, self._config = compiled, config
        self._matcher = compiled.matcher(config)
        self.width, self.height = width, height

    # A pickled Finder is its compiled template (which travels as its source and settings and
    # compiles again on loading) and its match settings.
    def __getstate__(self) -> tuple[_quillet.CompiledTemplate, _quillet.MatchConfig, int, int]:
        return self._compiled, self._config, self.width, self.height

    def __setstate__(self, state: tuple[_quillet.CompiledTemplate, _quillet.MatchConfig, int, int]) -> None:
        self._use(*state)

    def _match(self, raw: _quillet.Match) -> Match:
        return Match(raw.x, raw.y, raw.angle_deg, raw.score, self.width, self.height)

    def find(self, scene: ImageLike) -> Match:
        """The best match in `scene`."""
        return self._match(self._matcher.match_image(to_gray(scene, "scene")))

    def find_all(self, scene: ImageLike, k: int) -> List[Match]:
        """Up to k matches in `scene`, best first."""
        _check_k(k)
        return [self._match(m) for m in self._matcher.match_topk(to_gray(scene, "scene"), k)]


def find(scene: ImageLike, template: ImageLike, **options: Any) -> Match:
    """The best match of `template` in `scene`; options as for Finder."""
    return Finder(template, **options).find(scene)


def find_all(scene: ImageLike, template: ImageLike, k: int, **options: Any) -> List[Match]:
    """Up to k matches of `template` in `scene`, best first; options as for Finder."""
    return Finder(template, **options).find_all(scene, k)


def draw(image: ImageLike, matches: Union[Match, Sequence[Match]], color: tuple[int, int, int] = (255, 40, 40)) -> np.ndarray:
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


from quillet.batch import ImageResult, match_as_completed, match_many  # noqa: E402  (needs Finder)
