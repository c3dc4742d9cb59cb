"""Several instances of a template, each reported once, and none: find_all's distinct places, the
overlap of turned outlines they rest on, and what finding nothing gives."""
import json
import math
import pickle
import time

import numpy as np
import pytest
from PIL import Image
from skimage import data

import quillet
from quillet.cli import main
from quillet.overlap import overlap
from support.scenes import paste_turned, textured


def square(x, y, side):
    return np.array([(x, y), (x + side, y), (x + side, y + side), (x, y + side)], float)


TURNED = quillet.Match(0.0, 0.0, 45.0, 1.0, 2, 2).corners()  # the 2 x 2 square about (0.5, 0.5), turned


# Each share worked out by hand: the intersection's area over the smaller outline's.
@pytest.mark.parametrize(
    "a, b, share",
    [
        (square(0, 0, 4), square(2, 0, 4), 8 / 16),                  # half a side along x
        (square(0, 0, 4), square(1, 1, 4), 9 / 16),                  # 3 x 3 shared
        (square(0, 0, 4), square(4, 0, 4), 0.0),                     # touching edges
        (square(0, 0, 4), square(9, 9, 4), 0.0),                     # apart
        (square(0, 0, 4), square(1, 1, 2), 1.0),                     # one inside the other
        (square(0, 0, 4), square(0, 0, 4)[::-1], 1.0),               # the same, vertices the other way round
        (square(0, 0, 4), np.array([(2, -1), (5, 2), (2, 5), (-1, 2)], float), 14 / 16),  # a diamond cuts 4 corners of 1/2
        (square(0, 0, 2) - 0.5, TURNED, 2 * math.sqrt(2) - 2),       # an octagon: 4 - 4 (2 - sqrt 2)^2 / 2 of 4
        (square(0, 0, 6), square(2, 2, 2) @ [[0, 1], [1, 0]], 1.0),  # inside, mirrored
        (square(0, 0, 2), square(1, 0, 8), 2 / 4),                   # sizes differ: a part of the smaller
    ],
)
def test_overlap_of_convex_outlines(a, b, share):
    assert overlap(a, b) == pytest.approx(share, abs=1e-12)
    assert overlap(b, a) == pytest.approx(share, abs=1e-12)


def grid_overlap(m, n, step=0.125):
    """The share of two matches' turned outlines, counted on a grid of points: each point taken
    into either template's own axes and kept when it lies within both."""
    reach = math.hypot(m.width, m.height) / 2
    if math.dist(m.center, n.center) >= 2 * reach:  # the circles about them do not meet
        return 0.0
    xs = np.arange(min(m.center[0], n.center[0]) - reach, max(m.center[0], n.center[0]) + reach, step)
    ys = np.arange(min(m.center[1], n.center[1]) - reach, max(m.center[1], n.center[1]) + reach, step)
    px, py = np.meshgrid(xs, ys)

    def inside(match):
        t = math.radians(match.angle_deg)
        dx, dy = px - match.center[0], py - match.center[1]
        u, v = math.cos(t) * dx + math.sin(t) * dy, -math.sin(t) * dx + math.cos(t) * dy
        return (abs(u) <= match.width / 2) & (abs(v) <= match.height / 2)

    return (inside(m) & inside(n)).sum() * step * step / (m.width * m.height)


PART = textured(60, 60, seed=5)[10:34, 20:44].copy()  # 24 x 24
# Two pairs of copies side by side, a few pixels apart, and corner to corner: nothing shared,
# each its own place.
SPOTS = [(20, 16, 0.0), (48, 16, 30.0), (150, 30, -100.0), (40, 110, 160.0), (64, 134, 75.0), (200, 120, -20.0)]


def pasted(rotation):
    scene = textured(180, 260, seed=6)
    for x, y, angle in SPOTS:
        if rotation:
            paste_turned(scene, PART, x, y, angle)
        else:
            scene[y:y + 24, x:x + 24] = PART
    return scene


@pytest.mark.parametrize("rotation", [False, True])
def test_find_all_gives_each_pasted_copy_once_and_then_other_places(rotation):
    found = quillet.find_all(pasted(rotation), PART, 9, rotation=rotation)
    assert len(found) == 9
    for x, y, angle in SPOTS:
        [m] = [m for m in found if math.hypot(m.x - x, m.y - y) < 1.0]
        assert abs(m.angle_deg - (angle if rotation else 0.0)) < 2.0 and m.score > 0.99
    assert min(m.score for m in found[:6]) > max(m.score for m in found[6:])
    assert all(grid_overlap(m, n) <= 0.5 + 0.01 for i, m in enumerate(found) for n in found[:i])


def overlapping_copies():
    """Two copies of PART in one row sharing 7 of their 24 columns (29%): the second pasted
    over the first, which stays the best place after it."""
    scene = textured(100, 120, seed=9)
    scene[30:54, 20:44] = PART
    scene[30:54, 37:61] = PART
    return scene


def periodic_row():
    """A scene that repeats every 5 columns: the template cut from it lies exactly at every
    fifth column, each place sharing 19 of 24 columns (79%) with the next. Keeping neighbours
    needs a narrower suppression than find_all's usual quarter of the template (6)."""
    return np.tile(textured(100, 5, seed=10), (1, 25))


# Each max_overlap keeps two places exactly when their share is within it, whether one scene
# or a batch is asked.
@pytest.mark.parametrize("scene, max_overlap, apart", [
    (overlapping_copies(), 0.5, 17), (overlapping_copies(), 0.2, None), (periodic_row(), 0.85, 5), (periodic_row(), 0.5, 15)])
def test_max_overlap_keeps_overlapping_places_within_it(scene, max_overlap, apart):
    template = PART if apart in (17, None) else periodic_row()[30:54, 20:44]
    for found in (quillet.find_all(scene, template, 2, max_overlap=max_overlap),
                  list(quillet.match_many([scene], template, 2, max_overlap=max_overlap)[0].matches)):
        assert all(grid_overlap(m, n) <= max_overlap + 0.01 for i, m in enumerate(found) for n in found[:i])
        if apart is None:
            assert all(abs(m.x - 20) > 2 for m in found)
        else:
            assert abs(abs(found[0].x - found[1].x) - apart) < 1.5 and abs(found[0].y - found[1].y) < 1.5


def test_command_line_takes_max_overlap(tmp_path, capsys):
    scene, part = tmp_path / "scene.png", tmp_path / "part.png"
    Image.fromarray(overlapping_copies()).save(scene)
    Image.fromarray(PART).save(part)
    for max_overlap, covered in (("0.5", True), ("0.2", False)):
        assert main(["match", str(scene), str(part), "--top", "2", "--max-overlap", max_overlap, "--json"]) == 0
        assert any(abs(m["x"] - 20) < 1.5 for m in json.loads(capsys.readouterr().out)) == covered


@pytest.mark.parametrize("value, error", [(-0.1, ValueError), (1.5, ValueError), (True, TypeError), ("half", TypeError)])
def test_max_overlap_outside_zero_to_one_is_refused(value, error):
    with pytest.raises(error, match="max_overlap"):
        quillet.find_all(SCENE, SCENE[30:60, 40:80], 2, max_overlap=value)


GRID = [(12 + 41 * i, 9 + 43 * j) for i in range(6) for j in range(5)]


def thirty_copies():
    scene = textured(230, 260, seed=11)
    for x, y in GRID:
        scene[y:y + 24, x:x + 24] = PART
    return scene


# Without k, every place that reaches min_score (given to the call or to the Finder), and no
# other; the same through a batch and the command line.
def test_find_all_without_k_gives_every_copy_above_min_score_and_nothing_else(tmp_path, capsys):
    scene = thirty_copies()
    found = quillet.Finder(PART).find_all(scene, min_score=0.9)
    assert sorted((round(m.x), round(m.y)) for m in found) == sorted(GRID)
    assert [m.score for m in found] == sorted((m.score for m in found), reverse=True) and found[-1].score >= 0.9
    assert quillet.find_all(scene, PART, min_score=0.9) == found
    assert list(quillet.match_many([scene], PART, None, min_score=0.9)[0].matches) == found
    scene_file, part_file = tmp_path / "scene.png", tmp_path / "part.png"
    Image.fromarray(scene).save(scene_file)
    Image.fromarray(PART).save(part_file)
    assert main(["match", str(scene_file), str(part_file), "--top", "all", "--min-score", "0.9", "--json"]) == 0
    assert len(json.loads(capsys.readouterr().out)) == 30


def test_find_all_without_k_asks_again_until_the_search_runs_short():
    # A pattern that repeats every 5 pixels both ways: 21 x 16 exact places, each sharing more
    # than half its outline with its neighbours; the search is asked for 64, then 128 ... 1024.
    scene = np.tile(np.random.default_rng(12).integers(0, 256, (5, 5), dtype=np.uint8), (20, 25))
    found = quillet.find_all(scene, scene[:24, :24], min_score=0.99, max_overlap=1.0)
    assert sorted((round(m.x), round(m.y)) for m in found) == [(x, y) for x in range(0, 101, 5) for y in range(0, 76, 5)]


def test_find_all_without_k_or_min_score_is_refused(capsys):
    with pytest.raises(ValueError, match="^find_all without k needs a min_score"):
        quillet.Finder(PART).find_all(SCENE)
    assert main(["match", "scene.png", "part.png", "--top", "all"]) == 1
    assert capsys.readouterr().err == "quillet: error: --top all needs --min-score\n"


COINS = data.coins()
COIN = COINS[187:233, 140:186]


@pytest.mark.parametrize("rotation", [False, True])
def test_coins_are_reported_once_each(rotation):
    found = quillet.find_all(COINS, COIN, 24, rotation=rotation)
    assert len(found) == 24
    assert all(grid_overlap(m, n) <= 0.5 + 0.01 for i, m in enumerate(found) for n in found[:i])
    if not rotation:  # upright, one box per coin: no two within half a coin of each other
        assert min(math.dist(m.center, n.center) for i, m in enumerate(found) for n in found[:i]) >= 23


SCENE = textured(120, 160, seed=8)
# Texture of another seed: no placement in SCENE scores near it.
ABSENT = textured(30, 40, seed=99)


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda: quillet.find_all(SCENE, ABSENT, 3, min_score=0.9), []),
        (lambda: quillet.Finder(ABSENT, rotation=True, min_score=0.9).find_all(SCENE, 1), []),
        (lambda: [r.matches + (r.error,) for r in quillet.match_many([SCENE], ABSENT, 2, min_score=0.9)], [(None,)]),
        (lambda: quillet.find_all(SCENE, SCENE[30:60, 40:80], 0, min_score=0.9), []),
    ],
    ids=["find_all", "rotated", "match_many", "none_asked"],
)
def test_nothing_above_min_score_is_an_empty_answer(call, result):
    assert call() == result


def test_find_reports_nothing_found_as_not_found():
    with pytest.raises(LookupError, match="^no match scores at least min_score=0.9$") as raised:
        quillet.find(SCENE, ABSENT, min_score=0.9)
    assert type(raised.value) is quillet.NotFound and raised.value.min_score == np.float32(0.9)


# No score reaches these: the best ZNCC is 1 and the best SSD 0.
@pytest.mark.parametrize("metric, least, best", [("zncc", 1.5, "1"), ("ssd", 0.5, "0")])
def test_a_min_score_no_score_reaches_is_refused(metric, least, best):
    message = f"^min_score must be at most {best} with {metric}, not {least:g}: no score reaches it$"
    with pytest.raises(ValueError, match=message):
        quillet.Finder(ABSENT, metric=metric, min_score=least)
    with pytest.raises(ValueError, match=message):
        quillet.Finder(ABSENT, metric=metric).find_all(SCENE, 2, min_score=least)


# A rotated search of a 6000 x 6000 scene from its third level takes about 20 s; a timeout stops
# it within twice its value, and in a batch it is that image's error.
@pytest.fixture(scope="module")
def large():
    scene = np.random.default_rng(1).integers(0, 256, (6000, 6000), dtype=np.uint8)
    return scene, quillet.Finder(scene[3000:3064, 2000:2064].copy(), rotation=True, max_levels=3)


@pytest.mark.parametrize("call", [lambda f, s: f.find(s, timeout=1.5), lambda f, s: f.find_all(s, min_score=0.9, timeout=1.5)],
                         ids=["find", "find_all"])
def test_timeout_stops_a_long_search(large, call):
    scene, finder = large
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^the search took longer than timeout=1.5 s$"):
        call(finder, scene)
    assert time.monotonic() - started < 3.0


def test_timeout_in_a_batch_is_that_images_error(large):
    scene, finder = large
    [result] = quillet.match_many([scene], finder, timeout=0.2)
    assert result.matches == () and result.error == "the search took longer than timeout=0.2 s"


CAMERA_PART = np.ascontiguousarray(data.camera()[200:232, 240:272])


def two_turned_copies():
    """An exact copy of CAMERA_PART a quarter turn round, and a noisy one turned 5 degrees."""
    scene = textured(200, 300, seed=3)
    scene[20:52, 20:52] = np.rot90(CAMERA_PART)
    turned, mask = quillet._quillet.rotate_u8_bilinear_masked(CAMERA_PART, 5.0)
    noisy = np.clip(turned + np.random.default_rng(0).normal(0, 6, turned.shape), 0, 255).astype(np.uint8)
    scene[100:132, 150:182][mask == 1] = noisy[mask == 1]
    return scene


# Outside the range, the better copy is not searched; every match reported lies in the range
# (a range may cross 180 degrees); the range travels with a pickled Finder and the command line.
def test_angle_range_searches_and_reports_only_its_angles(tmp_path, capsys):
    scene = two_turned_copies()
    best = quillet.find(scene, CAMERA_PART, rotation=True)
    assert (round(best.x), round(best.y), round(best.angle_deg), best.score) == (20, 20, -90, 1.0)
    finder = quillet.Finder(CAMERA_PART, rotation=True, angle_range=(-15, 15))
    for f in (finder, pickle.loads(pickle.dumps(finder))):
        m = f.find(scene)
        assert (round(m.x), round(m.y)) == (150, 100) and abs(m.angle_deg - 5) < 1 and m.score > 0.95
        assert all(-15 <= m.angle_deg <= 15 for m in f.find_all(scene, 5))
    half_turn = scene.copy()
    half_turn[20:52, 20:52] = np.rot90(CAMERA_PART, 2)
    m = quillet.find(half_turn, CAMERA_PART, rotation=True, angle_range=(170, 190))
    assert (round(m.x), round(m.y), m.score) == (20, 20, 1.0) and abs(abs(m.angle_deg) - 180) < 0.5
    scene_file, part_file = tmp_path / "scene.png", tmp_path / "part.png"
    Image.fromarray(scene).save(scene_file)
    Image.fromarray(CAMERA_PART).save(part_file)
    assert main(["match", str(scene_file), str(part_file), "--rotation", "--angles", "-15", "15", "--json"]) == 0
    [m] = json.loads(capsys.readouterr().out)
    assert (round(m["x"]), round(m["y"])) == (150, 100)


@pytest.mark.parametrize("options, error, message", [
    (dict(angle_range=(-15, 15)), ValueError, "angle_range needs rotation=True"),
    (dict(rotation=True, angle_range=(15, -15)), ValueError, "angle_range must be finite with lo < hi"),
    (dict(rotation=True, angle_range=(0, math.inf)), ValueError, "angle_range must be finite with lo < hi"),
    (dict(rotation=True, angle_range=15), TypeError, "angle_range must be a pair of numbers"),
    (dict(rotation=True, angle_range=("a", "b")), TypeError, "angle_range must be a pair of numbers"),
])
def test_angle_range_refusals(options, error, message):
    with pytest.raises(error, match=message):
        quillet.Finder(CAMERA_PART, **options)


def two_upright_copies():
    """An exact copy of CAMERA_PART at (20, 20) and a noisy one at (150, 100)."""
    scene = textured(200, 300, seed=3)
    scene[20:52, 20:52] = CAMERA_PART
    noise = np.random.default_rng(1).normal(0, 6, CAMERA_PART.shape)
    scene[100:132, 150:182] = np.clip(CAMERA_PART + noise, 0, 255).astype(np.uint8)
    return scene


# A region holds the centres a search may report: the better copy outside it is passed over,
# with and without rotation, through find_all, a batch and the command line.
def test_region_reports_only_centres_inside_it(tmp_path, capsys):
    scene, region = two_upright_copies(), (140, 90, 60, 60)
    assert (round(quillet.find(scene, CAMERA_PART).x), quillet.find(scene, CAMERA_PART).score) == (20, 1.0)
    for rotation in (False, True):
        m = quillet.find(scene, CAMERA_PART, rotation=rotation, region=region)
        assert (round(m.x), round(m.y)) == (150, 100) and m.score > 0.95
    found = quillet.find_all(scene, CAMERA_PART, 5, region=region)
    assert all(140 <= m.center[0] < 200 and 90 <= m.center[1] < 150 for m in found)
    assert quillet.match_many([scene], CAMERA_PART, 5, region=region)[0].matches == tuple(found)
    scene_file, part_file = tmp_path / "scene.png", tmp_path / "part.png"
    Image.fromarray(scene).save(scene_file)
    Image.fromarray(CAMERA_PART).save(part_file)
    assert main(["match", str(scene_file), str(part_file), "--region", "140", "90", "60", "60", "--json"]) == 0
    [m] = json.loads(capsys.readouterr().out)
    assert (round(m["x"]), round(m["y"])) == (150, 100)


@pytest.mark.parametrize("region, error, message", [
    ((400, 10, 20, 20), ValueError, r"no placement of the template \(32x32\) has its centre in the region \(400, 10, 20, 20\)"),
    ((0, 0, 10, 10), ValueError, "no placement of the template"),  # centres there would put the template past the edge
    ((10, 10, 0, 5), ValueError, "region must have a width and height of at least 1"),
    ((10, 10, 5), TypeError, "region must be four ints"),
    ((10.5, 10, 5, 5), TypeError, "region must be four ints"),
])
def test_region_refusals(region, error, message):
    with pytest.raises(error, match=message):
        quillet.find(two_upright_copies(), CAMERA_PART, region=region)



# The photographer's head in his photograph turned 30 degrees: its neighbouring angles score
# far above every other place, and must not take all the room the other places need.
HEAD_SCENE = np.asarray(Image.fromarray(data.camera()).rotate(-30, resample=Image.Resampling.BICUBIC, expand=True))
HEAD = data.camera()[60:190, 190:300]


@pytest.mark.parametrize("k", [3, 5])
def test_one_strong_instance_leaves_room_for_other_places_with_rotation(k):
    finder = quillet.Finder(HEAD, rotation=True)
    found = finder.find_all(HEAD_SCENE, k)
    assert len(found) == k
    assert found[0] == finder.find(HEAD_SCENE) and abs(found[0].angle_deg - 30) < 1
    assert all(grid_overlap(m, n) <= 0.5 + 0.01 for i, m in enumerate(found) for n in found[:i])


# Round parts in generous boxes, 18 px apart: their 40 x 40 boxes share 55%, their counted
# discs (16 px across) nothing. With the mask, the parts' own outlines decide.
def test_a_masked_part_overlaps_by_its_counted_pixels():
    yy, xx = np.mgrid[0:40, 0:40]
    disc = np.hypot(xx - 19.5, yy - 19.5) <= 8
    part = textured(40, 40, seed=12)
    scene = textured(120, 90, seed=13)
    for x in (20, 38):
        scene[25:65, x:x + 40][disc] = part[disc]
    for rotation in (False, True):
        found = quillet.find_all(scene, part, 2, mask=disc, rotation=rotation)
        assert sorted(round(m.x) for m in found) == [20, 38] and min(m.score for m in found) > 0.999
        assert overlap(found[0].corners(), found[1].corners()) > 0.5
