"""Finding one template in scenes: `Finder`, `find`, `find_all` and the `Match` they return.

The settings and their defaults are the extension's own: `CompileConfig._fields` and
`MatchConfig._fields` describe them once, for the keywords here and the command line's options.
"""
from __future__ import annotations

import difflib
import math
import numbers
import os
import time
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _quillet
import _quillet_io
from quillet.images import Gray, ImageLike, alpha_mask, to_gray
from quillet.match import Match, Matches, placed
from quillet.model import read_model, write_model
from quillet.overlap import MAX_OVERLAP, Polygon, check_max_overlap, convex_hull, distinct

if TYPE_CHECKING:
    from collections.abc import Callable

__all__ = ["Finder", "NotFound", "find", "find_all", "SETTINGS", "MAX_MATCHES"]

_COMPILE = _quillet.CompileConfig()
_MATCH = _quillet.MatchConfig()

# (name, default, doc line, choices) of every setting a Finder takes, compile settings first.
# MatchConfig's rotation word is Finder's bool `rotation`; a default of None is a count that
# fits the template unless given.
_FITTED = {"nms_radius": ("nms_radius", None, f"Non-maximum suppression radius: by default {_MATCH.nms_radius} "
                          "for one match, a quarter of the template's smaller side between several.", None)}
SETTINGS: Tuple[Tuple[str, Any, str, Any], ...] = _quillet.CompileConfig._fields + tuple(
    _FITTED.get(field[0], field) for field in _quillet.MatchConfig._fields if field[0] != "rotation")
_COMPILE_NAMES = [field[0] for field in _quillet.CompileConfig._fields]
# What a Finder takes besides SETTINGS.
OWN_SETTINGS = ("mask", "rotation", "angle_range", "scale_range", "scale_step")
# Finder's keywords as it takes them when not given, but the mask.
_DEFAULTS: Dict[str, Any] = {"rotation": False, "angle_range": None, "scale_range": None, "scale_step": None, **{
    name: float(str(np.float32(default))) if isinstance(default, float) else default for name, default, *_ in SETTINGS}}
# A template needs this many counted pixels at every scale it is searched at.
_MIN_PIXELS = 32
# find_all without k returns at most this many matches.
MAX_MATCHES = 10_000
AngleRange = Tuple[float, float]
ScaleRange = Tuple[float, float]
Region = Tuple[int, int, int, int]
Pad = Tuple[int, int]
_State = Tuple[_quillet.CompiledTemplate, _quillet.MatchConfig, _quillet.MatchConfig, int, int, Optional[AngleRange], Pad,
               bool]


def _as_given(value: float) -> float:
    """A setting the extension keeps in 32 bits, as the shortest decimal that is the same 32-bit
    number: the value as the caller gave it, in the usual case."""
    return float(str(np.float32(value)))


def _spread_radius(width: int, height: int) -> int:
    """The suppression radius that keeps the search's candidates on separate instances of a
    width x height template: a quarter of its smaller side, at least 1."""
    return max(1, min(width, height) // 4)


def _radius_within(max_overlap: float, width: int, height: int) -> int:
    """The largest suppression radius that merges only placements overlapping by more than
    max_overlap: two upright outlines at most r apart on either axis share at least
    (1 - r / side)^2 of their area."""
    return max(0, math.ceil((1.0 - math.sqrt(max_overlap)) * min(width, height)) - 1)


class NotFound(LookupError):
    """No placement of the template reaches the search's min_score: what `find` raises where
    `find_all` returns []."""

    def __init__(self, min_score: float) -> None:
        super().__init__(min_score)
        self.min_score = min_score

    def __str__(self) -> str:
        return f"no match scores at least min_score={self.min_score:g}"


def check_count(name: str, value: object) -> None:
    """A count given by the caller: a non-negative int."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{name} must not be negative, not {value}")


def _check_setting(name: str, default: object, choices: Any, value: object) -> None:
    if default is None:
        if value is not None:
            check_count(name, value)
    elif isinstance(default, bool):
        if not isinstance(value, bool):
            raise TypeError(f"{name} must be True or False, not {value!r}")
    elif isinstance(default, int):
        check_count(name, value)
    elif isinstance(default, float):
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    elif choices is not None and (not isinstance(value, str) or value.lower() not in choices):
        raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, not {value!r}")


def _refuse_unknown(unknown: Dict[str, object]) -> None:
    if not unknown:
        return
    valid = [*OWN_SETTINGS, *(field[0] for field in SETTINGS)]
    name = sorted(unknown)[0]
    close = difflib.get_close_matches(name, valid, n=1)
    hint = f" (did you mean {close[0]!r}?)" if close else ""
    raise TypeError(f"unknown setting {name!r}{hint}; the settings are: {', '.join(valid)}")


def _exception_for(exc: _quillet._Error, scene: Gray | None = None, min_score: float = -math.inf) -> BaseException:
    """A library error as the exception a caller expects, chosen by its kind. Nothing found is
    NotFound only when min_score can explain it; without one, only flat windows have no score."""
    if exc.kind == "interrupted":
        return KeyboardInterrupt()
    if exc.kind == "no_candidates" and scene is not None:
        if scene.min() == scene.max():
            return ValueError(f"the scene has no contrast to match: every pixel is {scene.flat[0]}")
        if min_score > -math.inf:
            return NotFound(min_score)
        return ValueError("the scene has no contrast to match: it is flat wherever the template fits")
    if exc.kind in ("invalid_config", "invalid_dimensions", "degenerate_template", "invalid_angle_grid",
                    "roi_out_of_bounds", "sparse_mask"):
        return ValueError(str(exc))
    return exc


def check_timeout(timeout: object) -> None:
    """A timeout given by the caller: None, or a positive number of seconds."""
    if timeout is None:
        return
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not float(timeout) > 0:
        raise ValueError(f"timeout must be positive, not {timeout}")


def _checked_angle_range(angle_range: object, rotation: bool) -> AngleRange | None:
    """An angle_range given by the caller: None, or (lo, hi) in degrees with lo < hi, with rotation."""
    if angle_range is None:
        return None
    if not isinstance(angle_range, (tuple, list)) or len(angle_range) != 2 or not all(
            isinstance(a, numbers.Real) and not isinstance(a, bool) for a in angle_range):
        raise TypeError(f"angle_range must be a pair of numbers (lo, hi) in degrees, not {angle_range!r}")
    lo, hi = float(angle_range[0]), float(angle_range[1])
    if not (math.isfinite(lo) and math.isfinite(hi) and lo < hi):
        raise ValueError(f"angle_range must be finite with lo < hi, not {angle_range!r}")
    if not rotation:
        raise ValueError("angle_range needs rotation=True")
    return lo, hi


def _checked_scale_range(scale_range: object, scale_step: object) -> ScaleRange | None:
    """A scale_range given by the caller: None, or (lo, hi) with 0 < lo <= hi; and its step."""
    if scale_step is not None and (isinstance(scale_step, bool) or not isinstance(scale_step, numbers.Real)):
        raise TypeError(f"scale_step must be a number, not {type(scale_step).__name__}")
    if scale_range is None:
        if scale_step is not None:
            raise ValueError("scale_step needs a scale_range")
        return None
    if not isinstance(scale_range, (tuple, list)) or len(scale_range) != 2 or not all(
            isinstance(v, numbers.Real) and not isinstance(v, bool) for v in scale_range):
        raise TypeError(f"scale_range must be a pair of numbers (lo, hi), not {scale_range!r}")
    lo, hi = float(scale_range[0]), float(scale_range[1])
    if not (math.isfinite(lo) and math.isfinite(hi) and 0 < lo <= hi):
        raise ValueError(f"scale_range must be finite with 0 < lo <= hi, not {scale_range!r}")
    if scale_step is not None and not (math.isfinite(float(scale_step)) and float(scale_step) > 0):
        raise ValueError(f"scale_step must be positive, not {scale_step}")
    return lo, hi


def check_region(region: object) -> Region | None:
    """A region given by the caller: None, or (x, y, width, height) in scene pixels, sides at
    least 1."""
    if region is None:
        return None
    if not isinstance(region, (tuple, list)) or len(region) != 4 or not all(
            isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in region):
        raise TypeError(f"region must be four ints (x, y, width, height), not {region!r}")
    x, y, w, h = (int(v) for v in region)
    if w < 1 or h < 1:
        raise ValueError(f"region must have a width and height of at least 1, not {region!r}")
    return x, y, w, h


def _counted(mask: ImageLike | None, template: ImageLike, shape: Tuple[int, ...]) -> Gray | None:
    """The template's mask as 0/1 bytes: `mask` given (an array, or an image file, non-zero
    where a pixel counts), else the template's alpha; None when every pixel counts."""
    if mask is None:
        return alpha_mask(template)
    if isinstance(mask, (str, os.PathLike)):
        array: npt.NDArray[Any] = to_gray(mask, "mask")
    else:
        array = np.asarray(mask)
        if array.dtype.kind not in "bui":
            raise TypeError(f"mask must hold bool or integer values, not {array.dtype}")
    if array.shape != shape:
        raise ValueError(f"mask must have the template's shape {shape}, not {array.shape}")
    counted: Gray = (array != 0).astype(np.uint8)
    return counted


def _footprint_pad(width: int, height: int, rotation: bool = True, largest: float = 1.0) -> Pad:
    """How far a width x height template reaches past its own box, per side, once turned
    (its pixel centres lie within half its diagonal of its centre) or scaled up to `largest`
    (with a pixel more for the resampling's reach)."""
    half_w, half_h = (width - 1) / 2, (height - 1) / 2
    grown = largest > 1.0
    if rotation:
        reach = max(largest, 1.0) * math.hypot(half_w, half_h) + grown
        return math.ceil(reach - half_w), math.ceil(reach - half_h)
    return max(0, math.ceil((largest - 1.0) * half_w) + grown), max(0, math.ceil((largest - 1.0) * half_h) + grown)


def _coarsest_pixel(width: int, height: int, max_levels: int) -> int:
    """The side, in template pixels, of a pixel of the coarsest level a width x height
    template's pyramid can reach: each level halves both sides and needs _MIN_PIXELS."""
    side = 1
    for _ in range(max_levels - 1):
        if width * height < _MIN_PIXELS * (2 * side) ** 2:
            break
        side *= 2
    return side


def _on_canvas(pixels: Gray, counted: Gray | None, rotation: bool, largest: float,
               align: int = 1) -> Tuple[_quillet.Template, Pad]:
    """The template as the extension compiles it, and the canvas's margin. With rotation or a
    scale above 1, the canvas grows by the footprint's reach on every side, rounded up to a
    multiple of `align` (0 keeps the template's own canvas), and its new pixels do not count:
    every pixel of the template keeps its place when turned and scaled, and the centre stays
    where it was. A template whose counted pixels are too few for a mask keeps its own canvas."""
    tpl = _quillet.Template(pixels)
    reach = _footprint_pad(pixels.shape[1], pixels.shape[0], rotation, largest)
    px, py = (-(-pad // align) * align if align else 0 for pad in reach)
    side_w, side_h = pixels.shape[1] + 2 * px, pixels.shape[0] + 2 * py
    if side_w * side_h > _quillet_io.MAX_PIXELS:
        raise ValueError(f"scale_range up to {largest:g} grows the template's canvas to {side_w}x{side_h}, beyond the "
                         f"limit of {_quillet_io.MAX_PIXELS} pixels")
    if (px, py) == (0, 0):
        return (tpl if counted is None else tpl._masked(counted)), (0, 0)
    counted = np.ones_like(pixels) if counted is None else counted
    margin = ((py, py), (px, px))
    try:
        return _quillet.Template(np.pad(pixels, margin, mode="edge"))._masked(np.pad(counted, margin)), (px, py)
    except _quillet._Error as exc:
        if exc.kind != "sparse_mask" or counted.all():
            raise
        return tpl._masked(counted), (0, 0)


def _rim(counted: Gray | None, width: int, height: int) -> npt.NDArray[np.float64]:
    """The counted pixels' extremes, each row's first and last, as (x, y) from the template's
    centre: a turned template lies in the scene when they all do."""
    if counted is None:
        xs, ys = np.array([0, width - 1] * 2), np.array([0, 0, height - 1, height - 1])
    else:
        rows = np.flatnonzero(counted.any(axis=1))
        first, last = counted[rows].argmax(axis=1), width - 1 - counted[rows, ::-1].argmax(axis=1)
        xs, ys = np.concatenate([first, last]), np.concatenate([rows, rows])
    rim: npt.NDArray[np.float64] = np.stack([xs - (width - 1) / 2, ys - (height - 1) / 2], axis=1).astype(np.float64)
    return rim


def _fitted_scale_step(rim: npt.NDArray[np.float64]) -> float:
    """The default scale step: neighbouring scales move the counted pixel farthest from the
    centre by a pixel."""
    return 1.0 / max(1.0, float(np.hypot(*rim.T).max()))


class _Deadline:
    """When a call given a timeout must end; its searches stop there with TimeoutError."""

    def __init__(self, timeout: float | None) -> None:
        check_timeout(timeout)
        self.timeout = timeout
        self._at = None if timeout is None else time.monotonic() + float(timeout)

    def error(self) -> TimeoutError:
        return TimeoutError(f"the search took longer than timeout={self.timeout:g} s")

    def _left(self) -> float:
        assert self._at is not None
        left = self._at - time.monotonic()
        if left <= 0:
            raise self.error()
        return left

    def bound(self, matcher: _quillet.Matcher) -> _quillet.Matcher:
        """The matcher, stopping at this deadline."""
        return matcher if self._at is None else matcher._until(self._left())


class Finder:
    """A template compiled once, to be found in many scenes.

    mask: which template pixels count, an array of the template's shape (bool, or integers
    non-zero where a pixel counts) or an image file; without it, a template with alpha (an RGBA
    array, a PNG with transparency) counts its pixels of alpha 128 or more, and any other
    template every pixel. Scores are over the counted pixels: an exact copy of them scores 1.0
    (ZNCC) or 0.0 (SSD) on any background. At least 32 must count.
    rotation: search angles too. angle_range: with rotation, (lo, hi) in degrees, the only
    angles searched and reported (lo < hi; (170, 190) crosses 180); the coarsest level's
    rotations are then built as the searches need them, not at once. scale_range: (lo, hi),
    search the template's sizes from lo to hi times its own too (with rotation or without);
    scale_step: the ratio less 1 between neighbouring scales of the finest grid, by default
    one pixel at the counted pixels' farthest from the centre. metric: "zncc" (default)
    or "ssd". parallel: spread each match over the worker pool. The other keywords are the
    compile settings (max_levels, coarse_step_deg, min_step_deg, fill_value,
    precompute_coarsest) and the search settings (beam_width, min_score, ...); see
    `quillet.SETTINGS` for each one's default and meaning.
    A Finder pickles as its template and settings, and compiles again when loaded.
    """

    def __init__(self, template: ImageLike, *, mask: ImageLike | None = None, rotation: bool = False,
                 angle_range: AngleRange | None = None, scale_range: ScaleRange | None = None,
                 scale_step: float | None = None,
                 max_levels: int = _COMPILE.max_levels,
                 coarse_step_deg: float = _COMPILE.coarse_step_deg,
                 min_step_deg: float = _COMPILE.min_step_deg,
                 fill_value: int = _COMPILE.fill_value,
                 precompute_coarsest: bool = _COMPILE.precompute_coarsest,
                 metric: str = _MATCH.metric,
                 parallel: bool = _MATCH.parallel,
                 max_image_levels: int = _MATCH.max_image_levels,
                 beam_width: int = _MATCH.beam_width,
                 per_angle_topk: int = _MATCH.per_angle_topk,
                 nms_radius: int | None = None,
                 roi_radius: int = _MATCH.roi_radius,
                 angle_half_range_steps: int = _MATCH.angle_half_range_steps,
                 min_var_i: float = _MATCH.min_var_i,
                 min_score: float = _MATCH.min_score,
                 **unknown: object) -> None:
        _refuse_unknown(unknown)
        given = locals()
        values = {name: given[name] for name, *_ in SETTINGS}
        _check_setting("rotation", False, None, rotation)
        for name, default, _, choices in SETTINGS:
            _check_setting(name, default, choices, values[name])
        arc = _checked_angle_range(angle_range, rotation)
        scales = _checked_scale_range(scale_range, scale_step)
        pixels = to_gray(template, "template")
        counted = _counted(mask, template, pixels.shape)
        compile_values = {name: values.pop(name) for name in _COMPILE_NAMES}
        # Rotations built at once would be those of every angle, most never searched.
        if arc is not None or (scales is not None and not rotation):
            compile_values["precompute_coarsest"] = False
        height, width = pixels.shape
        rim = _rim(counted, width, height)
        if scales is not None:
            kept = int(counted.sum()) if counted is not None else width * height
            if kept * scales[0] ** 2 < _MIN_PIXELS:
                raise ValueError(f"at scale {scales[0]:g} the template keeps about {kept * scales[0] ** 2:.0f} pixels; "
                                 f"at least {_MIN_PIXELS} must count")
            step = float(scale_step) if scale_step is not None else _fitted_scale_step(rim)
        # Without an nms_radius, find keeps the extension's and find_all's fits the template.
        match_values = {name: value for name, value in values.items() if value is not None}
        spread_values: Dict[str, Any] = {"nms_radius": _spread_radius(width, height), **match_values}
        try:
            # A scale search runs on rotation banks, at angle 0 alone without rotation.
            word = "enabled" if rotation or scales is not None else "disabled"
            config = _quillet.MatchConfig(rotation=word, **match_values)
            spread = _quillet.MatchConfig(rotation=word, **spread_values)
            compile_config = _quillet.CompileConfig(**compile_values)
            largest = 1.0 if scales is None else scales[1]

            def compiled_on(align: int) -> Tuple[_quillet.CompiledTemplate, Pad]:
                tpl, pad = _on_canvas(pixels, counted, rotation, largest, align)
                if scales is not None:
                    return tpl._compile_scaled(compile_config, *scales, step), pad
                if rotation:
                    return tpl.compile(compile_config), pad
                return tpl.compile_no_rotation(max_levels=compile_config.max_levels), pad

            compiled, pad = compiled_on(1)
            # A coarse pixel counts only when its four finer ones do, so a margin off the coarse
            # grid cuts a ring of the template from every coarse level. Where that costs the
            # compile a level its own canvas keeps (a template whose structure lies along its
            # border, as the camera crops of the speed benchmark), a margin on the grid keeps the
            # template's own coarse pixels and, with them, that level.
            align = _coarsest_pixel(width, height, compile_config.max_levels)
            if pad != (0, 0) and compiled.num_levels < align.bit_length():
                try:
                    own = compiled_on(0)[0].num_levels
                except _quillet._Error:  # turned on its own canvas, the template loses what it has
                    own = 0
                if own > compiled.num_levels:
                    aligned, aligned_pad = compiled_on(align)
                    if aligned.num_levels == own:
                        compiled, pad = aligned, aligned_pad
        except _quillet._Error as exc:
            raise _exception_for(exc) from None
        self._use(compiled, config, spread, width, height, arc, pad, rotation)

    def _use(self, compiled: _quillet.CompiledTemplate, config: _quillet.MatchConfig, spread: _quillet.MatchConfig,
             width: int, height: int, angle_range: AngleRange | None = None, pad: Pad = (0, 0),
             rotation: bool | None = None) -> None:
        self._compiled, self._config, self._spread = compiled, config, spread
        self.angle_range, self._pad = angle_range, pad
        self.rotation = config.rotation == "enabled" if rotation is None else rotation
        state = compiled.__getstate__()
        self.scale_range: ScaleRange | None = None
        scales = state[-1]
        if isinstance(scales, tuple):
            self.scale_range = _as_given(scales[0]), _as_given(scales[1])
        self._matcher = self._ranged(compiled.matcher(config))
        self._spread_matchers = {(spread.nms_radius, spread.min_score): self._ranged(compiled.matcher(spread))}
        self.width, self.height = width, height
        mask = self.mask
        self._rim = _rim(None if mask is None else mask.astype(np.uint8), width, height)
        # A masked part's outline: the convex hull of its counted pixels' outer edges.
        corners = np.array([(dx, dy) for dx in (-0.5, 0.5) for dy in (-0.5, 0.5)])
        self._hull = None if mask is None else convex_hull((self._rim[:, None, :] + corners[None]).reshape(-1, 2))

    def _canvas(self) -> Tuple[Gray, Gray | None]:
        """The compiled template's pixels and its mask (None when every pixel counts)."""
        width, height, pixels, *mask = self._compiled.__getstate__()[0].__getstate__()
        shape = (height, width)
        return np.frombuffer(pixels, np.uint8).reshape(shape), np.frombuffer(mask[0], np.uint8).reshape(shape) if mask else None

    @property
    def template(self) -> Gray:
        """The template's gray pixels (read-only)."""
        px, py = self._pad
        return self._canvas()[0][py:py + self.height, px:px + self.width]

    @property
    def mask(self) -> npt.NDArray[np.bool_] | None:
        """Which template pixels count, or None when all of them do."""
        px, py = self._pad
        counted = self._canvas()[1]
        if counted is None:
            return None
        middle = counted[py:py + self.height, px:px + self.width] != 0
        return None if middle.all() else middle

    @property
    def settings(self) -> Dict[str, Any]:
        """Every keyword of this Finder but the mask, with its value:
        `Finder(finder.template, mask=finder.mask, **finder.settings)` builds the same Finder."""
        state = self._compiled.__getstate__()
        config = state[1] if isinstance(state[1], _quillet.CompileConfig) else _quillet.CompileConfig(max_levels=state[1])
        values: Dict[str, Any] = {"rotation": self.rotation, "angle_range": self.angle_range,
                                  "scale_range": self.scale_range, "scale_step": None}
        if isinstance(state[-1], tuple):
            if np.float32(_fitted_scale_step(self._rim)) != np.float32(state[-1][2]):
                values["scale_step"] = _as_given(state[-1][2])
        for name, default, _, _ in SETTINGS:
            value = getattr(config if name in _COMPILE_NAMES else self._config, name)
            values[name] = _as_given(value) if isinstance(default, float) else value
        # find's default radius with find_all's fitted one is the nms_radius left unset.
        if (self._config.nms_radius, self._spread.nms_radius) == (_MATCH.nms_radius, _spread_radius(self.width, self.height)):
            values["nms_radius"] = None
        return values

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the template, its mask and every setting to a model file (see quillet.model),
        which `Finder.load` reads back without running anything from it."""
        write_model(path, self.template, self.mask, self.settings)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Finder:
        """The Finder a model file written by `save` holds; ValueError for a file that is not
        one (cut short, altered, of another kind or format, or with settings a Finder refuses)."""
        template, mask, settings = read_model(path)
        try:
            for pair in ("angle_range", "scale_range"):
                if isinstance(settings.get(pair), list):
                    settings[pair] = tuple(settings[pair])
            return cls(template, mask=mask, **settings)
        except (TypeError, ValueError, OverflowError) as exc:
            raise ValueError(f"{os.fspath(path)} holds settings a Finder refuses: {exc}") from None

    def __repr__(self) -> str:
        given = [f"{name}={value!r}" for name, value in self.settings.items() if value != _DEFAULTS.get(name)]
        masked = [] if self.mask is None else ["mask=..."]
        return f"Finder(<{self.width}x{self.height} template>{''.join(', ' + s for s in masked + given)})"

    def _ranged(self, matcher: _quillet.Matcher) -> _quillet.Matcher:
        """The matcher on the Finder's angles: its range, or angle 0 alone for a scale search
        without rotation."""
        arc = self.angle_range if self.rotation else (0.0, 0.0) if self.scale_range is not None else None
        return matcher if arc is None else matcher._within_angles(*arc)

    def _within(self, pixels: Gray, region: Region | None) -> Tuple[Gray, int, int]:
        """What the extension searches for matches in the scene (with their centre in `region`),
        and where its placements start in the scene. A grown canvas searches the scene with
        the same margin (its pixels flat, at the scene's mean), so that its placements are the
        template's: a placement p of the canvas puts the template at p. With a region, only
        the part the placements with their centre in it cover, so its pyramid and every scan
        shrink with it."""
        height, width = pixels.shape
        px, py = self._pad
        if (px, py) != (0, 0):
            fill = int(round(float(pixels[::8, ::8].mean())))
            pixels = np.pad(pixels, ((py, py), (px, px)), constant_values=fill)
        if region is None:
            return pixels, 0, 0
        x, y, w, h = region
        # A placement p has its centre at p + (side - 1) / 2.
        half_w, half_h = (self.width - 1) / 2, (self.height - 1) / 2
        x0, y0 = max(0, math.ceil(x - half_w)), max(0, math.ceil(y - half_h))
        x1 = min(width - self.width, math.ceil(x + w - half_w) - 1)
        y1 = min(height - self.height, math.ceil(y + h - half_h) - 1)
        if x0 > x1 or y0 > y1:
            raise ValueError(f"no placement of the template ({self.width}x{self.height}) has its centre in the region "
                             f"{region} of the scene ({width}x{height})")
        return np.ascontiguousarray(pixels[y0:y1 + self.height + 2 * py, x0:x1 + self.width + 2 * px]), x0, y0

    def _inside(self, m: Match, width: int, height: int) -> bool:
        """Whether the match's counted pixels lie in the scene (within its sub-pixel accuracy):
        scores of a grown canvas that reaches past the scene count pixels of its margin."""
        if self._pad == (0, 0):
            return True
        xs, ys = placed(m, self._rim).T
        return bool(xs.min() >= -1 and ys.min() >= -1 and xs.max() <= width and ys.max() <= height)

    def _outline(self, m: Match) -> Polygon:
        """The part's outline where the match puts it: the template's corners or, with a mask,
        the hull of its counted pixels, scaled and turned."""
        return m.corners() if self._hull is None else placed(m, self._hull)

    def _spread_matcher(self, max_overlap: float, min_score: float) -> _quillet.Matcher:
        """find_all's search with min_score: above an overlap of one half, with a radius narrow
        enough to keep the places that overlap that much."""
        radius = self._spread.nms_radius
        if max_overlap > MAX_OVERLAP:
            radius = min(radius, _radius_within(max_overlap, self.width, self.height))
        if (radius, min_score) not in self._spread_matchers:
            fields: Dict[str, Any] = {name: getattr(self._spread, name) for name, *_ in _quillet.MatchConfig._fields}
            fields.update(nms_radius=radius, min_score=min_score)
            try:
                self._spread_matchers[radius, min_score] = self._ranged(self._compiled.matcher(_quillet.MatchConfig(**fields)))
            except _quillet._Error as exc:
                raise _exception_for(exc) from None
        return self._spread_matchers[radius, min_score]

    # A pickled Finder is its compiled template (which travels as its source and settings and
    # compiles again on loading), its match settings for find and for find_all, its angle range
    # its canvas's margin and whether it turns the template. Pickles made before angle ranges
    # have five parts, before grown canvases six, before scale ranges seven.
    def __getstate__(self) -> _State:
        return (self._compiled, self._config, self._spread, self.width, self.height, self.angle_range, self._pad,
                self.rotation)

    def __setstate__(self, state: _State) -> None:
        self._use(*state)

    def _scene(self, scene: ImageLike) -> Gray:
        pixels = to_gray(scene, "scene")
        height, width = pixels.shape
        if width < self.width or height < self.height:
            raise ValueError(f"the template ({self.width}x{self.height}) is larger than the scene ({width}x{height})")
        return pixels

    def _search(self, scene: Gray, searched: Tuple[Gray, int, int], search: Callable[[Gray], List[_quillet.Match]],
                min_score: float, deadline: _Deadline) -> Tuple[List[Match], int]:
        """What a search of the extension with min_score found in the part of the scene `_within`
        gave, as matches in the scene, and how many it found; [] when nothing reaches min_score."""
        pixels, dx, dy = searched
        try:
            raw = search(pixels)
            height, width = scene.shape
            found = [Match(m.x + dx, m.y + dy, m.angle_deg, m.score, self.width, self.height, m._scale) for m in raw]
            return [m for m in found if self._inside(m, width, height)], len(raw)
        except _quillet._Error as exc:
            if exc.kind == "timed_out":
                raise deadline.error() from None
            error = _exception_for(exc, pixels, min_score)
            if isinstance(error, NotFound):
                return [], 0
            raise error from None

    def find(self, scene: ImageLike, *, region: Region | None = None, timeout: float | None = None) -> Match:
        """The best match in `scene` (with its centre in `region`, (x, y, width, height) in
        scene pixels, when given); NotFound when none reaches min_score, TimeoutError when the
        search takes longer than `timeout` seconds."""
        region = check_region(region)
        deadline = _Deadline(timeout)
        pixels = self._scene(scene)
        searched = self._within(pixels, region)
        found, count = self._search(pixels, searched, lambda part: [deadline.bound(self._matcher).match_image(part)],
                                    self._config.min_score, deadline)
        if count and not found:  # the best reaches past the scene: the best of those that do not
            found = self._find_all(pixels, searched, 1, self._config.min_score, MAX_OVERLAP, deadline)
        if not found:
            raise NotFound(self._config.min_score)
        return found[0]

    def find_all(self, scene: ImageLike, k: int | None = None, *, min_score: float | None = None,
                 max_overlap: float = MAX_OVERLAP, region: Region | None = None,
                 timeout: float | None = None) -> Matches:
        """Up to k matches in `scene`, best first, each at a place of its own: no match's outline
        (its corners or, with a mask, the convex hull of the counted pixels, turned and scaled
        with it) shares more than max_overlap (a fraction, one half by default) of the smaller
        one's area with a better one's. Without k, every such match that reaches min_score, at most
        MAX_MATCHES; it needs a min_score, here or the Finder's. min_score given here replaces
        the Finder's for this search. With `region`, only matches whose centre lies in it, as
        find. [] when none reaches min_score (a Matches: a list that a notebook shows drawn on the
        scene); TimeoutError when the searches take longer than
        `timeout` seconds in all.

        Unless nms_radius is given, the search suppresses within a quarter of the template's
        smaller side (less where max_overlap above one half needs it). Its own suppression can
        still leave several candidates on one instance (with rotation, one per angle step), so
        it is asked for 2k (without k, 64), then for twice as many while that can bring more
        places."""
        if k is not None:
            check_count("k", k)
        if min_score is not None:
            _check_setting("min_score", _MATCH.min_score, None, min_score)
        threshold = self._spread.min_score if min_score is None else float(min_score)
        if k is None and threshold == -math.inf:
            raise ValueError("find_all without k needs a min_score: every placement would be a match")
        max_overlap = check_max_overlap(max_overlap)
        region = check_region(region)
        deadline = _Deadline(timeout)
        pixels = self._scene(scene)
        return Matches(self._find_all(pixels, self._within(pixels, region), k, threshold, max_overlap, deadline), pixels)

    def _find_all(self, scene: Gray, searched: Tuple[Gray, int, int], k: int | None, threshold: float,
                  max_overlap: float, deadline: _Deadline) -> List[Match]:
        height, width = searched[0].shape
        px, py = self._pad
        placements = (width - self.width - 2 * px + 1) * (height - self.height - 2 * py + 1)
        matcher = self._spread_matcher(max_overlap, threshold)
        wanted = MAX_MATCHES if k is None else k
        found: List[Match] = []
        count = min(64 if k is None else 2 * k, placements)
        while True:
            raw, returned = self._search(scene, searched, lambda part: deadline.bound(matcher).match_topk(part, count),
                                         threshold, deadline)
            places = distinct(raw, wanted, max_overlap, self._outline)
            # Asked for k, more places can come while they do, or while every candidate so far
            # reached past the scene; asked for all above min_score, while the search returns
            # as many as it was asked for.
            more = len(places) > len(found) or not places and returned > 0 if k is not None else returned == count
            if len(places) == wanted or not more or count == placements:
                return places
            found, count = places, min(2 * count, placements)

    def _coarse_scores(self, scene: ImageLike) -> Tuple[npt.NDArray[np.float32], int]:
        """What the search's first scan weighs: the best score of each placement of the
        coarsest level it searches, over the angles (and scales) it scans there (-inf where
        none scores), and that level's step in scene pixels. Placement (row i, column j) puts
        the template's top-left corner at (j * step, i * step) in the scene."""
        pixels = self._scene(scene)
        try:
            scores, level = self._matcher._coarse_scores(self._within(pixels, None)[0])
        except _quillet._Error as exc:
            raise _exception_for(exc, pixels) from None
        return scores, 2 ** level


def find(scene: ImageLike, template: ImageLike, *, region: Region | None = None, timeout: float | None = None,
         **options: Any) -> Match:
    """The best match of `template` in `scene`, as Finder.find; options as for Finder."""
    return Finder(template, **options).find(scene, region=region, timeout=timeout)


def find_all(scene: ImageLike, template: ImageLike, k: int | None = None, *, max_overlap: float = MAX_OVERLAP,
             region: Region | None = None, timeout: float | None = None, **options: Any) -> Matches:
    """Up to k matches of `template` in `scene` (without k, all that reach min_score), best
    first, as Finder.find_all; options as for Finder."""
    return Finder(template, **options).find_all(scene, k, max_overlap=max_overlap, region=region, timeout=timeout)
