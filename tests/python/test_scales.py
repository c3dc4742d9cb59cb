"""Parts at any size within a range: exact scores at scale 1, copies resized by another program
found at their place, angle and scale, the refusals, and the range travelling with pickles,
batches and the command line."""
import json
import math
import pickle

import numpy as np
import pytest
from PIL import Image
from skimage import data

import quillet
from quillet.cli import main
from support.photos import gray_u8

PHOTO = gray_u8(data.camera())
X, Y, SIDE = 200, 150, 64
PART = np.ascontiguousarray(PHOTO[Y:Y + SIDE, X:X + SIDE])
CENTRE = (X + (SIDE - 1) / 2, Y + (SIDE - 1) / 2)
RANGE = (0.8, 1.25)


def resized(scale, angle_deg=0.0, c=CENTRE):
    """The photograph scaled by `scale` and turned clockwise by angle_deg about the part's
    centre c, by Pillow's bicubic resampling: the part's copy keeps its centre."""
    a = math.radians(angle_deg)
    cos, sin = math.cos(a) / scale, math.sin(a) / scale
    # Pillow maps each output pixel back to its input position.
    inverse = (cos, sin, c[0] - cos * c[0] - sin * c[1], -sin, cos, c[1] + sin * c[0] - cos * c[1])
    return np.asarray(Image.fromarray(PHOTO).transform(PHOTO.shape[::-1], Image.AFFINE, inverse, resample=Image.BICUBIC))


def test_exact_copies_at_scale_one_still_score_exactly_one():
    for rotation in (False, True):
        m = quillet.find(PHOTO, PART, rotation=rotation, scale_range=RANGE)
        assert (round(m.x), round(m.y), m.score) == (X, Y, 1.0)
        assert m.scale == pytest.approx(1.0, rel=0.01)
    x, y, angle, score = m  # four values, whatever the scale
    assert (round(x), round(y), score) == (X, Y, 1.0)


@pytest.mark.parametrize("scale, angle, scales", [(0.82, 0.0, RANGE), (0.93, 0.0, RANGE), (1.07, 0.0, RANGE),
                                                  (1.23, 0.0, RANGE), (0.86, 41.0, RANGE), (1.0, -120.0, RANGE),
                                                  (1.17, 166.0, RANGE), (0.7, 0.0, (0.6, 0.8)), (0.66, 75.0, (0.6, 0.8))])
def test_resized_copies_in_a_photograph_are_found(scale, angle, scales):
    m = quillet.find(resized(scale, angle), PART, rotation=bool(angle), scale_range=scales)
    assert math.hypot(m.center[0] - CENTRE[0], m.center[1] - CENTRE[1]) <= 1.5, m
    assert abs((m.angle_deg - angle + 180) % 360 - 180) <= 1.0, m
    assert m.scale == pytest.approx(scale, rel=0.01), m
    # The outline is the scaled template's.
    corners = m.corners()
    assert np.linalg.norm(corners[1] - corners[0]) == pytest.approx(SIDE * m.scale)


def test_a_part_whose_structure_lies_off_centre_is_found_at_its_scale():
    # Two tripod legs near the part's edges: at the scale grid's 1.19, two steps below the
    # copy's, the part matched best 4 pixels above its place, where the windows had scanned only
    # that scale in full.
    x, y = 285, 353
    m = quillet.find(resized(1.24, c=(x + 31.5, y + 31.5)), PHOTO[y:y + SIDE, x:x + SIDE], scale_range=RANGE)
    assert (round(m.x), round(m.y)) == (x, y), m
    assert m.scale == pytest.approx(1.24, rel=0.01), m


@pytest.mark.parametrize("options, error, message", [
    (dict(scale_range=(0, 1.2)), ValueError, r"scale_range must be finite with 0 < lo <= hi, not \(0, 1.2\)"),
    (dict(scale_range=(1.2, 0.9)), ValueError, r"scale_range must be finite with 0 < lo <= hi"),
    (dict(scale_range=(0.9, math.inf)), ValueError, r"scale_range must be finite with 0 < lo <= hi"),
    (dict(scale_range=1.2), TypeError, r"scale_range must be a pair of numbers \(lo, hi\)"),
    (dict(scale_step=0.05), ValueError, "scale_step needs a scale_range"),
    (dict(scale_range=(0.8, 1.2), scale_step=-0.1), ValueError, "scale_step must be positive"),
    (dict(scale_range=(0.05, 1.0)), ValueError, "at scale 0.05 the template keeps about 10 pixels; at least 32 must count"),
    (dict(scale_range=(0.8, 1.2), scale_step=1e-7), ValueError, "a scale range needs finite 0 < lo <= hi and a step of at least"),
    (dict(scale_range=(1.0, 1e4)), ValueError, "scale_range up to 10000 grows the template's canvas to 630004x630004, beyond"),
    (dict(scale_range=(0.1, 10.0), scale_step=1e-4, rotation=True), ValueError,
     "scale range too wide for its step: the levels' grids would hold more than 360000 poses"),
])
def test_scale_refusals(options, error, message):
    with pytest.raises(error, match=message):
        quillet.Finder(PART, **options)


def test_the_range_travels_with_pickles_batches_and_the_command_line(tmp_path, capsys):
    scene = resized(1.12, 25.0)
    finder = quillet.Finder(PART, rotation=True, scale_range=RANGE)
    m = finder.find(scene)
    loaded = pickle.loads(pickle.dumps(finder))
    assert loaded.scale_range == RANGE and loaded.find(scene) == m
    [result] = quillet.match_many([scene], finder)
    assert result.matches == (m,)
    Image.fromarray(scene).save(tmp_path / "scene.png")
    Image.fromarray(PART).save(tmp_path / "part.png")
    assert main(["match", str(tmp_path / "scene.png"), str(tmp_path / "part.png"), "--rotation", "--scale", "0.8", "1.25",
                 "--json"]) == 0
    [line] = json.loads(capsys.readouterr().out)
    assert line["scale"] == pytest.approx(m.scale) and line["center"] == pytest.approx(list(m.center))
