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

Images may be 2-D uint8 or uint16 arrays in any memory order (strided crops, transposes), RGB
or RGBA arrays of shape (h, w, 3 or 4), reduced to gray as (77 R + 150 G + 29 B + 128) >> 8
with alpha dropped, or paths to PNG, JPEG, BMP, TIFF or WebP files; 16-bit pixels keep the
top eight bits the brightest uses (see quillet.images).

Errors: ValueError for invalid settings and sizes, corrupt files and float arrays (with how to
convert them), UnknownFormatError (a ValueError) for files in no format quillet reads,
TypeError for arguments of the wrong type, OSError (FileNotFoundError, PermissionError, ...)
naming the file for files that cannot be opened, KeyboardInterrupt for Ctrl-C. When nothing
reaches min_score, find raises NotFound (a LookupError) and find_all returns [].

find_all(k) returns up to k matches at distinct places: no two whose turned outlines
(Match.corners or, for a masked template, the convex hull of its counted pixels) share more
than max_overlap (one half unless given) of the smaller one's area;
find_all(min_score=S) without k returns every one that reaches S (at most MAX_MATCHES).

match_many finds a template in many images, in this process or on a Dask cluster.
"""
from quillet.images import ImageLike, UnknownFormatError, load_image, to_gray
from quillet.match import Match, Matches
from quillet.finder import MAX_MATCHES, SETTINGS, Finder, NotFound, find, find_all
from quillet.drawing import draw
from quillet.batch import ImageResult, match_as_completed, match_many
import _quillet

__version__: str = _quillet.__version__
__all__ = ["Match", "Matches", "Finder", "NotFound", "SETTINGS", "MAX_MATCHES", "find", "find_all", "load_image", "to_gray", "draw",
           "ImageLike", "UnknownFormatError", "ImageResult", "match_many", "match_as_completed"]
