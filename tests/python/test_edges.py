"""A match is a peak of the searched poses: where the score still rises beyond the edge of an
angle range, a scale range or a region, the pose there is where the search stopped, not a match.
Copies made by Pillow's bicubic resampling of a photograph."""
import math

import numpy as np
import pytest
from PIL import Image
from skimage import data

import quillet
from support.photos import gray_u8

PHOTO = gray_u8(data.camera())
X, Y, SIDE = 200, 150, 64
PART = np.ascontiguousarray(PHOTO[Y:Y + SIDE, X:X + SIDE])
CENTRE = (X + (SIDE - 1) / 2, Y + (SIDE - 1) / 2)


def posed(scale, angle_deg):
    """The photograph scaled and turned clockwise about the part's centre, which stays."""
    a = math.radians(angle_deg)
    cos, sin = math.cos(a) / scale, math.sin(a) / scale
    c = CENTRE
    inverse = (cos, sin, c[0] - cos * c[0] - sin * c[1], -sin, cos, c[1] + sin * c[0] - cos * c[1])
    return np.asarray(Image.fromarray(PHOTO).transform(PHOTO.shape[::-1], Image.AFFINE, inverse, resample=Image.BICUBIC))


TURNED = posed(1.0, 30.0)
ENLARGED = posed(1.4, 0.0)
# The part's centre lies 6 pixels right of this region: its placements end at the region's edge.
BESIDE = (int(CENTRE[0]) - 46, int(CENTRE[1]) - 20, 40, 40)


# Each search's range or region stops short of the copy; beyond the edge its score still rises.
@pytest.mark.parametrize("scene, settings, where", [
    (TURNED, dict(rotation=True, angle_range=(-15.0, 15.0)), {}),
    (TURNED, dict(rotation=True, angle_range=(40.0, 60.0)), {}),
    (ENLARGED, dict(scale_range=(0.8, 1.25)), {}),
    (PHOTO, {}, dict(region=BESIDE)),
], ids=["angles below", "angles above", "scales", "region"])
def test_a_pose_on_an_edge_where_the_score_still_rises_is_no_match(scene, settings, where):
    finder = quillet.Finder(PART, min_score=0.8, **settings)
    with pytest.raises(quillet.NotFound):
        print(finder.find(scene, **where))
    assert finder.find_all(scene, 3, **where) == []


# The same searches with the copy inside their range: found at its pose.
@pytest.mark.parametrize("scene, settings, angle, scale", [
    (TURNED, dict(rotation=True, angle_range=(15.0, 30.5)), 30.0, 1.0),
    (TURNED, dict(rotation=True, angle_range=(29.5, 45.0)), 30.0, 1.0),
    (ENLARGED, dict(scale_range=(0.8, 1.4)), 0.0, 1.4),
], ids=["angle at the top", "angle at the bottom", "scale at the top"])
def test_a_copy_at_the_edge_of_a_range_is_found(scene, settings, angle, scale):
    m = quillet.Finder(PART, min_score=0.8, **settings).find(scene)
    assert math.hypot(m.center[0] - CENTRE[0], m.center[1] - CENTRE[1]) <= 1.5, m
    assert abs(m.angle_deg - angle) <= 1.0 and m.scale == pytest.approx(scale, rel=0.01), m
