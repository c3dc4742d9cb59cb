"""Template masks: only the pixels that count are scored, on every path (upright and turned,
find and find_all, batches, pickles, the command line), whether the mask comes as an array, a
file or a template's alpha."""
import json
import pickle

import numpy as np
import pytest
from PIL import Image

import quillet
from quillet.cli import main
from support.scenes import textured

SIDE = 48
PART = textured(SIDE, SIDE, 5)
_Y, _X = np.mgrid[:SIDE, :SIDE]
DISC = (_X - 23.5) ** 2 + (_Y - 23.5) ** 2 <= 23 ** 2
L_SHAPE = (_X < 16) | (_Y >= 32)
AT = (150, 100)  # where the copies go: x, y


def pasted(mask, background):
    """The scene with the counted pixels of PART at AT. On the adversarial background the
    uncounted pixels around the copy are the part's own, inverted: what an unmasked template
    scores worst against."""
    rng = np.random.default_rng(3)
    scene = (rng.integers(0, 256, (240, 320)) if background == "random" else np.full((240, 320), 128)).astype(np.uint8)
    x, y = AT
    window = scene[y:y + SIDE, x:x + SIDE]
    window[mask] = PART[mask]
    if background == "adversarial":
        window[~mask] = 255 - PART[~mask]
    return scene


@pytest.mark.parametrize("background", ["random", "adversarial"])
@pytest.mark.parametrize("mask", [DISC, L_SHAPE], ids=["disc", "L"])
def test_a_masked_copy_scores_exactly_one_on_every_path(mask, background):
    scene = pasted(mask, background)
    assert quillet.find(scene, PART).score < 0.8
    for rotation in (False, True):
        for metric, exact in (("zncc", 1.0), ("ssd", 0.0)):
            for parallel in (False, True):
                finder = quillet.Finder(PART, mask=mask, rotation=rotation, metric=metric, parallel=parallel)
                m = finder.find(scene)
                assert (round(m.x), round(m.y), m.score) == (*AT, exact)
                assert finder.find_all(scene, 3)[0].score == exact
                assert pickle.loads(pickle.dumps(finder)).find(scene) == m
    [result] = quillet.match_many([scene], PART, mask=mask)
    assert result.matches[0].score == 1.0


def masked_zncc(scene, part, mask):
    """ZNCC over the counted pixels at every placement, in float64: the exhaustive reference."""
    t = part[mask].astype(np.float64)
    t -= t.mean()
    windows = np.lib.stride_tricks.sliding_window_view(scene.astype(np.float64), part.shape)[..., mask]
    windows = windows - windows.mean(axis=-1, keepdims=True)
    return (windows @ t) / np.sqrt((windows ** 2).sum(axis=-1) * (t @ t))


def test_masked_scores_are_the_zncc_of_the_counted_pixels():
    # A noisy copy: the best placement scores below 1, and its score is checked against an
    # independent computation over the counted pixels alone.
    rng = np.random.default_rng(8)
    scene = pasted(L_SHAPE, "random").astype(np.int16)
    scene = np.clip(scene + rng.normal(0, 12, scene.shape), 0, 255).astype(np.uint8)
    scores = masked_zncc(scene, PART, L_SHAPE)
    y, x = np.unravel_index(np.argmax(scores), scores.shape)
    m = quillet.find(scene, PART, mask=L_SHAPE)
    assert (round(m.x), round(m.y)) == (x, y)
    assert m.score == pytest.approx(scores[y, x], abs=1e-6)


def test_alpha_and_mask_files_on_the_command_line(tmp_path, capsys):
    scene = pasted(DISC, "adversarial")
    Image.fromarray(scene).save(tmp_path / "scene.png")
    rgba = np.dstack([PART] * 3 + [np.where(DISC, 255, 0).astype(np.uint8)])
    Image.fromarray(rgba, "RGBA").save(tmp_path / "part.png")
    Image.fromarray(PART).save(tmp_path / "gray.png")
    Image.fromarray(DISC.astype(np.uint8) * 255).save(tmp_path / "disc.png")
    for args in (["part.png"], ["gray.png", "--mask", str(tmp_path / "disc.png")], ["part.png", "--rotation"]):
        assert main(["match", str(tmp_path / "scene.png"), str(tmp_path / args[0]), *args[1:], "--json"]) == 0
        [m] = json.loads(capsys.readouterr().out)
        assert (round(m["x"]), round(m["y"]), m["score"]) == (*AT, 1.0)
    # The same from Python: a path or an RGBA array carries its alpha; a mask given replaces it.
    assert quillet.find(scene, tmp_path / "part.png").score == 1.0
    assert quillet.find(scene, rgba).score == 1.0
    assert quillet.find(scene, rgba, mask=np.ones_like(DISC)).score == quillet.find(scene, PART).score


@pytest.mark.parametrize("mask, error, message", [
    (np.pad(np.ones((5, 5), bool), ((0, SIDE - 5), (0, SIDE - 5))), ValueError,
     "the mask keeps 25 template pixels; at least 32 must count"),
    (np.ones((SIDE, SIDE + 1), bool), ValueError, r"mask must have the template's shape \(48, 48\), not \(48, 49\)"),
    (np.ones((SIDE, SIDE)), TypeError, "mask must hold bool or integer values, not float64"),
])
def test_mask_refusals(mask, error, message):
    with pytest.raises(error, match=message):
        quillet.Finder(PART, mask=mask)


def test_a_mask_too_thin_for_the_coarse_levels_drops_them():
    # A 2-pixel-wide ring counts 300 pixels at level 0 and none from level 2 on, where a
    # counted pixel needs all of its 16 sources counted: the search runs on the levels left.
    ring = np.abs(np.hypot(_X - 23.5, _Y - 23.5) - 20) < 1
    finder = quillet.Finder(PART, mask=ring, rotation=True)
    assert finder.model.num_levels <= 2
    assert finder.find(pasted(ring, "random")).score == 1.0
