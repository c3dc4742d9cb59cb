"""What reproduces a search outside the assistant: the Finder's settings as Python code and as
a `quillet match` command line, beside the template, mask and model files the page exports."""
from __future__ import annotations

import math
import shlex
from typing import TYPE_CHECKING, Any, Dict, Optional

import numpy as np

import quillet
from quillet.cli import search_flags

if TYPE_CHECKING:
    from collections.abc import Mapping

__all__ = ["given", "python_code", "command_line"]

# Each setting's default, compared as the extension keeps it: floats in 32 bits.
_DEFAULTS = {name: np.float32(default) if isinstance(default, float) else default
             for name, default, *_ in quillet.SETTINGS}


def _is_default(name: str, value: Any) -> bool:
    """Whether a Finder keyword has its default: a setting of quillet.SETTINGS its default
    there; the others (rotation and the angle and scale ranges) are off when False or None."""
    if name not in _DEFAULTS:
        return value is None or value is False
    default = _DEFAULTS[name]
    return bool(np.float32(value) == default) if isinstance(default, np.float32) else value == default


def given(settings: Mapping[str, Any]) -> Dict[str, Any]:
    """The settings that differ from a Finder's defaults (pairs as tuples), in their order."""
    return {name: tuple(value) if isinstance(value, list) else value
            for name, value in settings.items() if not _is_default(name, value)}


def _py(value: Any) -> str:
    if isinstance(value, float) and not math.isfinite(value):
        return f'float("{value}")'
    if isinstance(value, tuple):
        return "(" + ", ".join(_py(v) for v in value) + ")"
    return repr(value)


def python_code(settings: Mapping[str, Any], k: Optional[int], max_overlap: float, scene: str, template: str,
                mask: Optional[str], model: str) -> str:
    """Python that finds the template (and mask) files in `scene` as the assistant did."""
    args = [repr(template)] + ([f"mask={mask!r}"] if mask else [])
    args += [f"{name}={_py(value)}" for name, value in given(settings).items()]
    search = [repr(scene), repr(k), f"max_overlap={_py(max_overlap)}"]
    return "\n".join([
        "import quillet",
        "",
        f"finder = quillet.Finder({', '.join(args)})",
        f"# or, from the model file: finder = quillet.Finder.load({model!r})",
        f"for m in finder.find_all({', '.join(search)}):",
        '    print(f"{m.x:.4f} {m.y:.4f} {m.angle_deg:.4f} {m.score:.4f} {m.scale:.4f}")',
        "",
    ])


def command_line(settings: Mapping[str, Any], k: Optional[int], max_overlap: float, scene: str, template: str,
                 mask: Optional[str], model: str) -> str:
    """The `quillet match` command that finds the template (and mask) files in `scene` as the
    assistant did, and the one that reads the model file instead."""
    files = ["quillet", "match", scene, template] + (["--mask", mask] if mask else [])
    model_line = ["quillet", "match", "--model", model, scene]
    return (shlex.join(files + search_flags(given(settings), k, max_overlap)) + "\n"
            + "# or, from the model file:\n" + shlex.join(model_line + search_flags({}, k, max_overlap)) + "\n")
