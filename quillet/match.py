"""What a search returns: `Match`, one placement of the template, and `Matches`, find_all's list of
them, which shows itself drawn on its scene in a notebook."""
from __future__ import annotations

import base64
import html
import io
import math
from dataclasses import dataclass, fields
from typing import TYPE_CHECKING, Any, Dict, List, Optional

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator

__all__ = ["Match", "Matches"]

# A notebook shows a drawn scene at most this many pixels on its longer side.
_SHOWN_SIDE = 1024


@dataclass(frozen=True)
class Match:
    """One placement of the template; unpacks as (x, y, angle_deg, score), whatever its scale."""

    x: float
    y: float
    angle_deg: float
    score: float
    width: int
    height: int
    scale: float = 1.0

    def __iter__(self) -> Iterator[float]:
        return iter((self.x, self.y, self.angle_deg, self.score))

    @property
    def center(self) -> tuple[float, float]:
        """The template's centre in the scene: where it turns about."""
        return self.x + (self.width - 1) / 2, self.y + (self.height - 1) / 2

    def corners(self) -> npt.NDArray[np.float64]:
        """The scaled, turned template's outline: a (4, 2) array of (x, y) corners, clockwise
        from the template's own top-left, on the outer edges of its pixels."""
        hw, hh = self.width / 2, self.height / 2
        return placed(self, np.array([(-hw, -hh), (hw, -hh), (hw, hh), (-hw, hh)]))

    def to_dict(self) -> Dict[str, Any]:
        """The match as JSON-ready values, as the command line, batch results and the assistant
        write it: every field under its own name (x, y, angle_deg, score, width, height, scale),
        then two derived from them for drawing, `center` [x, y] and `corners` [[x, y] * 4]
        (see `center` and `corners()`)."""
        record: Dict[str, Any] = {field.name: getattr(self, field.name) for field in fields(self)}
        record["center"] = list(self.center)
        record["corners"] = self.corners().tolist()
        return record

    @classmethod
    def from_dict(cls, record: Dict[str, Any]) -> Match:
        """The match `to_dict` wrote: its fields are read, the derived values and any other key
        left aside; a field with a default may be missing."""
        return cls(**{field.name: record[field.name] for field in fields(cls) if field.name in record})


def placed(m: Match, points: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Points of the template, (n, 2) as (x, y) from its centre, where the match puts them:
    scaled and turned about its centre in the scene."""
    cx, cy = m.center
    t = math.radians(m.angle_deg)
    c, s = math.cos(t), math.sin(t)
    dx, dy = m.scale * points[:, 0], m.scale * points[:, 1]
    return np.stack([cx + c * dx - s * dy, cy + s * dx + c * dy], axis=1)


class Matches(List[Match]):
    """find_all's matches, best first: a list that also holds the scene they were found in
    (`scene`, gray), so that a notebook shows them drawn on it beside a table of their values."""

    def __init__(self, matches: Iterable[Match] = (), scene: Optional[npt.NDArray[np.uint8]] = None) -> None:
        super().__init__(matches)
        self.scene = scene

    def _repr_png_(self) -> Optional[bytes]:
        """The scene with the matches drawn on it (see quillet.draw), at most 1024 pixels wide
        and high; None without a scene."""
        if self.scene is None:
            return None
        from PIL import Image  # type: ignore[import]

        from quillet.drawing import draw

        picture = Image.fromarray(draw(self.scene, self))
        picture.thumbnail((_SHOWN_SIDE, _SHOWN_SIDE))
        out = io.BytesIO()
        picture.save(out, "PNG")
        return out.getvalue()

    def _repr_html_(self) -> str:
        rows = "".join(
            f"<tr><td>{i}</td><td>{m.x:.2f}</td><td>{m.y:.2f}</td><td>{m.angle_deg:.2f}</td><td>{m.score:.4f}</td>"
            f"<td>{m.scale:.4f}</td></tr>" for i, m in enumerate(self, 1))
        head = "".join(f"<th>{html.escape(name)}</th>" for name in ("#", "x", "y", "angle°", "score", "scale"))
        table = f"<table><thead><tr>{head}</tr></thead><tbody>{rows}</tbody></table>"
        if not self:
            table = "<p>no matches</p>"
        png = self._repr_png_()
        if png is None:
            return table
        image = f'<img src="data:image/png;base64,{base64.b64encode(png).decode()}" style="max-width:100%">'
        return f'<div style="display:flex;gap:1em;align-items:flex-start"><div>{image}</div><div>{table}</div></div>'
