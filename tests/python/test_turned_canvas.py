"""A turned template keeps every pixel: its canvas grows to the turned footprint, the scene is
searched with the same margin, positions keep the template's own centre, and nothing is
reported that reaches past the scene."""
import math

import numpy as np
import pytest
from PIL import Image
from skimage import data

import _quillet
import quillet
from support.photos import gray_u8
from support.scenes import textured

SIDE = 64
CORNER = 8


def corner_part(seed):
    """A plate whose only features are small marks in its four corners (screw holes, say)."""
    part = np.full((SIDE, SIDE), 128, np.uint8)
    texture = textured(SIDE, SIDE, seed, passes=1, radius=1)
    for ys in (slice(0, CORNER), slice(SIDE - CORNER, SIDE)):
        for xs in (slice(0, CORNER), slice(SIDE - CORNER, SIDE)):
            part[ys, xs] = texture[ys, xs]
    return part


def turned_by_pillow(scene, cx, cy, angle_deg):
    """The scene turned clockwise on screen about (cx, cy) by Pillow's bicubic resampling."""
    return np.asarray(Image.fromarray(scene).rotate(-angle_deg, resample=Image.BICUBIC, center=(cx, cy)))


def angle_error(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


@pytest.mark.parametrize("angle", [37.0, 45.0, -128.0, 81.5, 163.0, -17.0])
def test_copies_with_structure_in_their_corners_are_found_turned(angle):
    # The corners are what a canvas of the template's own size cuts off when turned: near 45
    # degrees nothing but the flat middle would be left to match.
    part = corner_part(seed=int(angle) % 7)
    scene = textured(200, 240, seed=3, passes=4, radius=4)
    x, y = 90, 70
    scene[y:y + SIDE, x:x + SIDE] = part
    scene = turned_by_pillow(scene, x + (SIDE - 1) / 2, y + (SIDE - 1) / 2, angle)
    m = quillet.find(scene, part, rotation=True)
    assert math.hypot(m.x - x, m.y - y) <= 1.5 and angle_error(m.angle_deg, angle) <= 1.0, m


@pytest.mark.parametrize("x, y", [(0, 0), (176, 0), (0, 136), (176, 136), (70, 0), (0, 50)])
def test_upright_copies_against_the_border_are_found(x, y):
    part = textured(SIDE, SIDE, seed=9)
    scene = textured(200, 240, seed=4)
    scene[y:y + SIDE, x:x + SIDE] = part
    m = quillet.find(scene, part, rotation=True)
    assert (round(m.x), round(m.y), m.score) == (x, y, 1.0)


def test_nothing_reaching_past_the_scene_is_reported():
    # The scene holds the part's right half at its left edge: the best placement of a grown
    # canvas would put the template half outside the scene, scored on the margin's pixels.
    part = textured(SIDE, SIDE, seed=9)
    scene = textured(200, 240, seed=4)
    scene[60:60 + SIDE, :SIDE // 2] = part[:, SIDE // 2:]
    height, width = scene.shape
    for m in quillet.find_all(scene, part, 5, rotation=True) + [quillet.find(scene, part, rotation=True)]:
        corners = m.corners()
        assert corners[:, 0].min() >= -1.5 and corners[:, 1].min() >= -1.5, m
        assert corners[:, 0].max() <= width + 0.5 and corners[:, 1].max() <= height + 0.5, m


@pytest.mark.parametrize("seed", [4, 17, 19, 26])
def test_a_scene_whose_best_places_reach_past_it_still_has_matches(seed):
    # A template nearly the scene's size: the search's first candidates all put it, turned,
    # partly outside the scene and are left out; without a min_score, the places inside remain.
    part = textured(40, 64, seed=seed)
    scene = textured(90, 100, seed=seed + 100)
    finder = quillet.Finder(part, rotation=True)
    height, width = scene.shape
    matches = finder.find_all(scene, 2)
    assert matches
    for m in matches + [finder.find(scene)]:
        # Pixel centres within a pixel of the scene; the corners lie on the pixels' outer edges.
        corners = m.corners()
        assert corners.min() >= -2 and corners[:, 0].max() <= width + 1 and corners[:, 1].max() <= height + 1, m


def test_the_grown_canvas_keeps_the_coarse_levels_of_the_templates_own():
    # A coarse pixel counts only when its four finer ones do, so a margin that is not a whole
    # number of coarse pixels cuts a ring from every coarse level: it dropped the coarsest
    # level of 10 of these 81 crops, whose structure lies along their border, and their
    # searches took up to twice as long (a scale search five times).
    camera = gray_u8(data.camera())
    for y in range(60, 420, 40):
        for x in range(60, 420, 40):
            part = np.ascontiguousarray(camera[y:y + SIDE, x:x + SIDE])
            own = _quillet.Template(part).compile().num_levels
            assert quillet.Finder(part, rotation=True).model.num_levels >= own, (x, y)
    part = np.ascontiguousarray(camera[260:260 + SIDE, 300:300 + SIDE])
    assert quillet.Finder(part, rotation=True, scale_range=(0.8, 1.25)).model.num_levels == 4
