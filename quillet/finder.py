"""Finding one template in scenes: `Finder`, `find`, `find_all` and the `Match` they return.

The package checks and converts arguments, builds the request and maps errors; the search
itself, with the template's canvas, the scene's region, the matches' overlap and the time
limit, is one call of the extension (`_quillet_find.Model.find`). The settings and their
defaults are the extension's own: `CompileConfig._fields` and `MatchConfig._fields` describe
them once, for the keywords here and the command line's options.
"""
from __future__ import annotations

import difflib
import inspect
import math
import numbers
import os
from typing import Any, ClassVar, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _quillet
import _quillet_find
from quillet.images import Gray, ImageLike, alpha_mask, to_gray
from quillet.match import Match, Matches
from quillet.model import read_model, write_model
from quillet.overlap import MAX_OVERLAP, check_max_overlap

__all__ = ["Finder", "NotFound", "find", "find_all", "SETTINGS", "MAX_MATCHES"]

_MATCH = _quillet.MatchConfig()

# (name, default, doc line, choices) of every setting a Finder takes, compile settings first.
# MatchConfig's rotation word is Finder's bool `rotation`; a default of None is a count that
# fits the template unless given.
_FITTED = {"nms_radius": ("nms_radius", None, f"Non-maximum suppression radius: by default {_MATCH.nms_radius} "
                          "for one match, a quarter of the template's smaller side between several.", None)}
SETTINGS: Tuple[Tuple[str, Any, str, Any], ...] = _quillet.CompileConfig._fields + tuple(
    _FITTED.get(field[0], field) for field in _quillet.MatchConfig._fields if field[0] != "rotation")
_COMPILE_NAMES = [field[0] for field in _quillet.CompileConfig._fields]
_MATCH_NAMES = [field[0] for field in _quillet.MatchConfig._fields]
# What a Finder takes besides SETTINGS, with their defaults.
_OWN_DEFAULTS: Dict[str, Any] = {"mask": None, "rotation": False, "angle_range": None, "scale_range": None,
                                 "scale_step": None}
OWN_SETTINGS = tuple(_OWN_DEFAULTS)
# Finder's keywords as it takes them when not given, but the mask.
_DEFAULTS: Dict[str, Any] = {**{k: v for k, v in _OWN_DEFAULTS.items() if k != "mask"}, **{
    name: float(str(np.float32(default))) if isinstance(default, float) else default for name, default, *_ in SETTINGS}}
# find_all without k returns at most this many matches.
MAX_MATCHES: int = _quillet_find.MAX_MATCHES
AngleRange = Tuple[float, float]
ScaleRange = Tuple[float, float]
Region = Tuple[int, int, int, int]


def _as_given(value: float) -> float:
    """A setting the extension keeps in 32 bits, as the shortest decimal that is the same 32-bit
    number: the value as the caller gave it, in the usual case."""
    return float(str(np.float32(value)))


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


# The kinds of library error that mean the caller asked for something impossible.
_VALUE_ERRORS = {"invalid_config", "invalid_dimensions", "degenerate_template", "invalid_angle_grid", "roi_out_of_bounds",
                 "sparse_mask", "invalid_request"}


def _exception_for(exc: _quillet._Error, scene: Gray | None = None, timeout: float | None = None) -> BaseException:
    """A library error as the exception a caller expects, chosen by its kind."""
    if exc.kind == "interrupted":
        return KeyboardInterrupt()
    if exc.kind == "timed_out":
        return TimeoutError(f"the search took longer than timeout={timeout:g} s")
    if exc.kind == "no_candidates" and scene is not None:  # without a min_score, only flat windows have no score
        if scene.min() == scene.max():
            return ValueError(f"the scene has no contrast to match: every pixel is {scene.flat[0]}")
        return ValueError("the scene has no contrast to match: it is flat wherever the template fits")
    if exc.kind in _VALUE_ERRORS:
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


def _checked_pair(name: str, value: object, what: str) -> Tuple[float, float] | None:
    if value is None:
        return None
    if not isinstance(value, (tuple, list)) or len(value) != 2 or not all(
            isinstance(v, numbers.Real) and not isinstance(v, bool) for v in value):
        raise TypeError(f"{name} must be a pair of numbers (lo, hi){what}, not {value!r}")
    return float(value[0]), float(value[1])


def _checked_angle_range(angle_range: object, rotation: bool) -> AngleRange | None:
    """An angle_range given by the caller: None, or (lo, hi) in degrees with lo < hi, with rotation."""
    arc = _checked_pair("angle_range", angle_range, " in degrees")
    if arc is None:
        return None
    if not (math.isfinite(arc[0]) and math.isfinite(arc[1]) and arc[0] < arc[1]):
        raise ValueError(f"angle_range must be finite with lo < hi, not {angle_range!r}")
    if not rotation:
        raise ValueError("angle_range needs rotation=True")
    return arc


def _checked_scale_range(scale_range: object, scale_step: object) -> ScaleRange | None:
    """A scale_range given by the caller: None, or (lo, hi) with 0 < lo <= hi; and its step."""
    if scale_step is not None and (isinstance(scale_step, bool) or not isinstance(scale_step, numbers.Real)):
        raise TypeError(f"scale_step must be a number, not {type(scale_step).__name__}")
    scales = _checked_pair("scale_range", scale_range, "")
    if scales is None:
        if scale_step is not None:
            raise ValueError("scale_step needs a scale_range")
        return None
    lo, hi = scales
    if not (math.isfinite(lo) and math.isfinite(hi) and 0 < lo <= hi):
        raise ValueError(f"scale_range must be finite with 0 < lo <= hi, not {scale_range!r}")
    if scale_step is not None and not (math.isfinite(float(scale_step)) and float(scale_step) > 0):
        raise ValueError(f"scale_step must be positive, not {scale_step}")
    return scales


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

    # The keywords it takes, each with its default, for help() and editors; set below from SETTINGS.
    __signature__: ClassVar[inspect.Signature]

    def __init__(self, template: ImageLike, **settings: Any) -> None:
        _refuse_unknown({k: v for k, v in settings.items() if k not in _OWN_DEFAULTS and k not in _DEFAULTS})
        values = {**_OWN_DEFAULTS, **_DEFAULTS, **settings}
        rotation = values["rotation"]
        _check_setting("rotation", False, None, rotation)
        for name, default, _, choices in SETTINGS:
            _check_setting(name, default, choices, values[name])
        arc = _checked_angle_range(values["angle_range"], rotation)
        scales = _checked_scale_range(values["scale_range"], values["scale_step"])
        pixels = to_gray(template, "template")
        counted = _counted(values["mask"], template, pixels.shape)
        match_values = {name: values[name] for name in _MATCH_NAMES if name != "rotation" and values[name] is not None}
        try:
            config = _quillet.MatchConfig(**match_values)
            compile_config = _quillet.CompileConfig(**{name: values[name] for name in _COMPILE_NAMES})
            model = _quillet_find.Model(pixels, counted, rotation=rotation, ranged=arc is not None, scale_range=scales,
                                        scale_step=values["scale_step"], config=compile_config)
            model.check(config, angle_range=arc)
        except _quillet._Error as exc:
            raise _exception_for(exc) from None
        self._use(model, config, values["nms_radius"], arc)

    def _use(self, model: _quillet_find.Model, config: _quillet.MatchConfig, nms_radius: Optional[int],
             angle_range: AngleRange | None) -> None:
        self.model, self._config, self._nms_radius, self.angle_range = model, config, nms_radius, angle_range
        self.rotation: bool = model.rotation
        self.scale_range: ScaleRange | None = model.scale_range
        self.width, self.height = model.width, model.height
        # A masked part's outline: the convex hull of its counted pixels' outer edges.
        hull = model.outline
        self._hull = np.array(hull, np.float64) if hull else None

    @property
    def template(self) -> Gray:
        """The template's gray pixels (read-only)."""
        pixels: Gray = self.model.template
        pixels.flags.writeable = False
        return pixels

    @property
    def mask(self) -> npt.NDArray[np.bool_] | None:
        """Which template pixels count, or None when all of them do."""
        counted = self.model.mask
        return None if counted is None else counted != 0

    @property
    def settings(self) -> Dict[str, Any]:
        """Every keyword of this Finder but the mask, with its value:
        `Finder(finder.template, mask=finder.mask, **finder.settings)` builds the same Finder."""
        values: Dict[str, Any] = {"rotation": self.rotation, "angle_range": self.angle_range,
                                  "scale_range": self.scale_range, "scale_step": self.model.scale_step}
        for name, default, _, _ in SETTINGS:
            value = getattr(self.model.config if name in _COMPILE_NAMES else self._config, name)
            values[name] = _as_given(value) if isinstance(default, float) else value
        values["nms_radius"] = self._nms_radius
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

    # A pickled Finder is its model (which travels as its template and settings and compiles
    # again on loading), its search settings, the nms_radius given and its angle range.
    def __getstate__(self) -> Tuple[_quillet_find.Model, _quillet.MatchConfig, Optional[int], AngleRange | None]:
        return self.model, self._config, self._nms_radius, self.angle_range

    def __setstate__(self, state: Tuple[_quillet_find.Model, _quillet.MatchConfig, Optional[int], AngleRange | None]) -> None:
        self._use(*state)

    def _search(self, scene: ImageLike, timeout: float | None, **request: Any) -> Tuple[List[Match], Gray]:
        """The matches one request of the extension finds in `scene`, and the scene in gray."""
        check_timeout(timeout)
        pixels = to_gray(scene, "scene")
        try:
            found = self.model.find(pixels, request.pop("config", self._config), nms_radius=self._nms_radius,
                                    angle_range=self.angle_range, timeout=timeout, **request)
        except _quillet._Error as exc:
            raise _exception_for(exc, pixels, timeout) from None
        return [Match(x, y, angle, score, self.width, self.height, scale) for x, y, angle, score, scale in found], pixels

    def find(self, scene: ImageLike, *, region: Region | None = None, timeout: float | None = None) -> Match:
        """The best match in `scene` (with its centre in `region`, (x, y, width, height) in
        scene pixels, when given); NotFound when none reaches min_score, TimeoutError when the
        search takes longer than `timeout` seconds."""
        found, _ = self._search(scene, timeout, region=check_region(region))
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
        scene); TimeoutError when the searches take longer than `timeout` seconds in all.

        Unless nms_radius is given, the search suppresses within a quarter of the template's
        smaller side (less where max_overlap above one half needs it). Its own suppression can
        still leave several candidates on one instance (with rotation, one per angle step), so
        it is asked for 2k (without k, 64), then for twice as many while that can bring more
        places."""
        if k is not None:
            check_count("k", k)
        config = self._config
        if min_score is not None:
            _check_setting("min_score", _MATCH.min_score, None, min_score)
            config = _quillet.MatchConfig(**{name: getattr(config, name) for name in _MATCH_NAMES if name != "min_score"},
                                          min_score=min_score)
        found, pixels = self._search(scene, timeout, config=config, k=k, every=k is None,
                                     max_overlap=check_max_overlap(max_overlap), region=check_region(region))
        return Matches(found, pixels)

    def coarse_scores(self, scene: ImageLike) -> Tuple[npt.NDArray[np.float32], int]:
        """What the search's first scan weighs: the best score of each placement of the
        coarsest level it searches, over the angles (and scales) it scans there (-inf where
        none scores), and that level's step in scene pixels. Placement (row i, column j) puts
        the template's top-left corner at (j * step, i * step) in the scene."""
        pixels = to_gray(scene, "scene")
        try:
            scores, level = self.model.coarse_scores(pixels, self._config, angle_range=self.angle_range)
        except _quillet._Error as exc:
            raise _exception_for(exc, pixels) from None
        return scores, 2 ** level


Finder.__signature__ = inspect.Signature(
    [inspect.Parameter("template", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    + [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default)
       for name, default in {**_OWN_DEFAULTS, **{name: default for name, default, *_ in SETTINGS}}.items()])


def find(scene: ImageLike, template: ImageLike, *, region: Region | None = None, timeout: float | None = None,
         **options: Any) -> Match:
    """The best match of `template` in `scene`, as Finder.find; options as for Finder."""
    return Finder(template, **options).find(scene, region=region, timeout=timeout)


def find_all(scene: ImageLike, template: ImageLike, k: int | None = None, *, max_overlap: float = MAX_OVERLAP,
             region: Region | None = None, timeout: float | None = None, **options: Any) -> Matches:
    """Up to k matches of `template` in `scene` (without k, all that reach min_score), best
    first, as Finder.find_all; options as for Finder."""
    return Finder(template, **options).find_all(scene, k, max_overlap=max_overlap, region=region, timeout=timeout)
