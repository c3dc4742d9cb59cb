"""Exact copies cut from real photographs and textures (scikit-image's) are found."""

import math

import numpy as np
import pytest
from PIL import Image
from skimage import data
from skimage.feature import match_template as exhaustive_zncc

import _quillet as q
import quillet
from support.photos import gray_u8 as gray, turned  # the accuracy benchmark's own turn, so its misses reproduce

CAMERA = data.camera()
BRIGHT_CAMERA = (242 + CAMERA // 32).astype(np.uint8)  # eight grey levels, 242..249
BRICK = data.brick()
COINS = data.coins()
ROCKET = gray(data.rocket())


def cut(image, x, y, size=64):
    return image[y:y + size, x:x + size].copy()


def test_upright_copy_is_found_upright_with_rotation_enabled():
    # One coarse angle step off at 8x8 pixels used to end 1.25 degrees off, at score 0.98.
    m = q.match_template(CAMERA, cut(CAMERA, 214, 228), rotation="enabled")
    assert (round(m.x), round(m.y)) == (214, 228)
    assert abs(m.angle_deg) < 0.1
    assert m.score == 1.0


@pytest.mark.parametrize("x, y", [(214, 228), (350, 120)])
def test_bright_low_contrast_copy_is_found_upright_at_score_one(x, y):
    m = q.match_template(BRIGHT_CAMERA, cut(BRIGHT_CAMERA, x, y), rotation="enabled")
    assert (round(m.x), round(m.y)) == (x, y)
    assert abs(m.angle_deg) < 0.1
    assert m.score == 1.0


# The last four were lost on a coarse level: a neighbouring coin or brick suppressed them, or
# the pyramids' phase left them just behind the beam on one level.
@pytest.mark.parametrize("scene, x, y", [(BRICK, 305, 279), (BRICK, 236, 68), (COINS, 141, 76), (BRICK, 190, 118),
                                         (BRICK, 210, 323), (BRICK, 357, 369)])
def test_copies_in_repeating_scenes_are_found_without_rotation(scene, x, y):
    m = q.Template(cut(scene, x, y)).compile_no_rotation().matcher().match_image(scene)
    assert (round(m.x), round(m.y)) == (x, y)
    assert m.score == 1.0


def test_neighbouring_look_alike_does_not_suppress_the_right_place_on_a_coarse_level():
    # Grass: on the 32x32 level a look-alike 6 pixels away at the same angle scored higher
    # and suppressed the right place with the radius meant for level 0.
    scene = turned(CAMERA, 307 + 31.5, 378 + 31.5, -25.0)
    m = q.Template(cut(CAMERA, 307, 378)).compile().matcher(q.MatchConfig(rotation="enabled")).match_image(scene)
    assert (round(m.x), round(m.y)) == (307, 378)
    assert abs(m.angle_deg + 25.0) < 0.1
    assert m.score > 0.999


# Rotated copies that a fixed beam lost on a coarse level: the brick copy lies half a pixel
# off the 16x16 level's grid and scores 0.73 there against look-alikes at 0.97; the rocket's
# right place came fourth at its angle on the coarsest level, behind the neighbours of a
# look-alike; the camera copy's neighbours filled the coarse beam.
@pytest.mark.parametrize("scene, x, y, angle", [(BRICK, 190, 118, 0.0), (BRICK, 114, 363, 0.0),
                                                (ROCKET, 58, 124, 0.0), (CAMERA, 100, 395, 9.3)])
def test_rotated_copies_in_fine_or_repeating_texture_are_found(scene, x, y, angle):
    image = turned(scene, x + 31.5, y + 31.5, angle)
    m = q.Template(cut(scene, x, y)).compile().matcher(q.MatchConfig(rotation="enabled")).match_image(image)
    assert (round(m.x), round(m.y)) == (x, y)
    assert abs(m.angle_deg - angle) < 1.0
    assert m.score > 0.99


# Small templates in brick with a gain and noise: every placement of the coarse levels is a
# near-tie of hundreds of look-alikes, and the copy lay beyond the beam (a 16 px copy ranked
# 129th on its 8x8 level). The default search finds what the exhaustive search of every
# placement finds, at the score it gives there.
SMALL_IN_BRICK = [(12, 323, 229), (16, 181, 94), (24, 454, 222), (32, 353, 271), (48, 86, 307)]


def noisy_brick():
    rng = np.random.default_rng(7)
    return np.clip(np.rint(BRICK * 1.1 + 8 + rng.normal(0.0, 4.0, BRICK.shape)), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("size, x, y", SMALL_IN_BRICK)
def test_small_copies_in_noisy_brick_are_found_where_the_exhaustive_search_finds_them(size, x, y):
    scene = noisy_brick()
    tpl = cut(BRICK, x, y, size)
    scores = exhaustive_zncc(scene.astype(np.float64), tpl.astype(np.float64))
    assert np.unravel_index(np.argmax(scores), scores.shape) == (y, x)
    m = q.Template(tpl).compile_no_rotation().matcher().match_image(scene)
    assert (round(m.x), round(m.y)) == (x, y)
    assert m.score == pytest.approx(scores[y, x], abs=1e-5)


# The best match does not depend on how many are asked for: the wider search of find_all once
# found better places than find on brick (23 misses against 9).
@pytest.mark.parametrize("rotation", [False, True], ids=["upright", "rotation"])
def test_find_is_the_first_of_find_all_whatever_the_count(rotation):
    scene = noisy_brick()
    for size, x, y in SMALL_IN_BRICK[1:4]:
        finder = quillet.Finder(cut(BRICK, x, y, size), rotation=rotation)
        best = finder.find(scene)
        for k in (1, 5, 20):
            assert finder.find_all(scene, k)[0].score == best.score, (size, k)


def turned_bicubic(img, x, y, angle_deg, size=64):
    """Pillow's bicubic turn of the whole image about the centre of the size x size window at (x, y)."""
    return np.asarray(Image.fromarray(img).rotate(-angle_deg, resample=Image.BICUBIC, center=(x + size / 2, y + size / 2)))


# Brick turned half a turn is brick again: look-alikes at 0 and 180 degrees fill every angle's
# best few placements on the coarsest level, and one of them (0.968) won over the copy (1.0).
@pytest.mark.parametrize("x, y", [(155, 245), (286, 283), (181, 185)])
def test_copy_of_brick_turned_half_a_turn_is_found_among_look_alikes(x, y):
    m = q.Template(cut(BRICK, x, y)).compile().matcher(q.MatchConfig(rotation="enabled")).match_image(turned_bicubic(BRICK, x, y, 180.0))
    assert (round(m.x), round(m.y)) == (x, y)
    assert abs((m.angle_deg - 180.0 + 180.0) % 360.0 - 180.0) < 0.5
    assert m.score > 0.999


# A 64 px window of the coins photograph enlarged to 1536 x 1536: its coarse levels hold many
# coins alike, and a look-alike at 0.93-0.98 won over the copy (0.9999) with the default beam.
@pytest.mark.parametrize("x, y, angle", [(896, 1043, 177.0), (517, 149, -34.2), (341, 512, 129.2)])
def test_copy_among_many_look_alikes_in_a_large_turned_scene_is_found(x, y, angle):
    big = np.asarray(Image.fromarray(COINS).resize((1536, 1536), Image.BICUBIC))
    m = q.Template(cut(big, x, y)).compile().matcher(q.MatchConfig(rotation="enabled")).match_image(turned_bicubic(big, x, y, angle))
    assert math.hypot(m.x - x, m.y - y) < 1.0
    assert abs((m.angle_deg - angle + 180.0) % 360.0 - 180.0) < 0.5
    assert m.score > 0.99


def test_content_rule_removes_one_level_at_most_with_rotation():
    # Grass keeps little of its variance on coarse levels. Without rotation the search may
    # start at level 0; with rotation that was a 1.25-degree grid scanned over the whole
    # image, seconds per match.
    tpl = q.Template(cut(CAMERA, 345, 330))
    assert tpl.compile_no_rotation().num_levels == 1
    compiled = tpl.compile()
    assert compiled.num_levels == 3  # the pixel floor keeps four
    m = compiled.matcher(q.MatchConfig(rotation="enabled")).match_image(CAMERA)
    assert (round(m.x), round(m.y), m.score) == (345, 330, 1.0)
    assert abs(m.angle_deg) < 0.01


@pytest.mark.parametrize("rotation", ["disabled", "enabled"])
@pytest.mark.parametrize("x, y", [(214, 228), (100, 300), (50, 50)])
def test_min_score_applies_to_the_final_match(rotation, x, y):
    tpl = q.Template(cut(CAMERA, x, y))
    compiled = tpl.compile() if rotation == "enabled" else tpl.compile_no_rotation()
    m = compiled.matcher(q.MatchConfig(min_score=0.99, rotation=rotation)).match_image(CAMERA)
    assert (round(m.x), round(m.y)) == (x, y)
    assert m.score == 1.0
    with pytest.raises(RuntimeError, match="no candidates after refinement"):
        compiled.matcher(q.MatchConfig(min_score=1.0001, rotation=rotation)).match_topk(CAMERA, 3)
