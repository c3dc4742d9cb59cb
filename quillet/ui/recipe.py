"""What reproduces a search outside the assistant: the Finder's settings as Python code and as
a `quillet match` command line, beside the template, mask and model files the page exports."""
from __future__ import annotations

import math
import shlex
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np

import quillet
from quillet.finder import _DEFAULTS
from quillet.overlap import MAX_OVERLAP

if TYPE_CHECKING:
    from collections.abc import Mapping

__all__ = ["given", "python_code", "command_line"]

def given(settings: Mapping[str, Any]) -> Dict[str, Any]:
    """The settings that differ from a Finder's defaults (pairs as tuples), in the Finder's order."""
    out = {}
    for name, default in _DEFAULTS.items():
        value = settings.get(name, default)
        if isinstance(value, list):
            value = tuple(value)
        if value != default:
            out[name] = value
    return out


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
    search = [repr(scene), repr(k)] + ([f"max_overlap={_py(max_overlap)}"] if max_overlap != MAX_OVERLAP else [])
    return "\n".join([
        "import quillet",
        "",
        f"finder = quillet.Finder({', '.join(args)})",
        f"# or, from the model file: finder = quillet.Finder.load({model!r})",
        f"for m in finder.find_all({', '.join(search)}):",
        '    print(f"{m.x:.4f} {m.y:.4f} {m.angle_deg:.4f} {m.score:.4f} {m.scale:.4f}")',
        "",
    ])


def _number(value: float) -> str:
    """A number as the command line reads it back exactly, without an exponent, which argparse
    would take for an option after a minus sign."""
    return str(value) if isinstance(value, int) else np.format_float_positional(value, trim="-")


def _flags(settings: Mapping[str, Any]) -> List[str]:
    kinds = {name: default for name, default, *_ in quillet.SETTINGS}
    pairs: Dict[str, Tuple[str, ...]] = {"angle_range": ("--angles",), "scale_range": ("--scale",)}
    flags: List[str] = []
    for name, value in given(settings).items():
        flag = "--" + name.replace("_", "-")
        if name == "rotation":
            flags.append("--rotation")
        elif name in pairs:
            flags += [*pairs[name], *(_number(v) for v in value)]
        elif isinstance(kinds.get(name), bool):
            flags.append(flag if value else "--no-" + name.replace("_", "-"))
        elif isinstance(value, (int, float)):
            flags.append(f"{flag}={_number(value)}")
        else:
            flags.append(f"{flag}={value}")
    return flags


def command_line(settings: Mapping[str, Any], k: Optional[int], max_overlap: float, scene: str, template: str,
                 mask: Optional[str], model: str) -> str:
    """The `quillet match` command that finds the template (and mask) files in `scene` as the
    assistant did, and the one that reads the model file instead."""
    search = ["--top", "all" if k is None else str(k)]
    if max_overlap != MAX_OVERLAP:
        search.append(f"--max-overlap={_number(max_overlap)}")
    files = ["quillet", "match", scene, template] + (["--mask", mask] if mask else [])
    model_line = ["quillet", "match", "--model", model, scene]
    return (shlex.join(files + _flags(settings) + search) + "\n"
            + "# or, from the model file:\n" + shlex.join(model_line + search) + "\n")
