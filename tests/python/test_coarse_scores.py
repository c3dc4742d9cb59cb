"""The coarse score map behind the assistant's heat map: what the search's first scan weighs."""
import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

import quillet
from support.scenes import textured


def exhaustive(scene, template, counted, metric):
    """Every placement's score over the counted pixels, in float64, from the definitions."""
    windows = sliding_window_view(scene.astype(np.float64), template.shape)[..., counted]
    t = template.astype(np.float64)[counted]
    if metric == "ssd":
        return -((windows - t) ** 2).sum(axis=-1)
    v = windows - windows.mean(axis=-1, keepdims=True)
    t = t - t.mean()
    return (v * t).sum(axis=-1) / np.sqrt((v * v).sum(axis=-1) * (t * t).sum())


@pytest.mark.parametrize("metric", ["zncc", "ssd"])
@pytest.mark.parametrize("masked", [False, True], ids=["whole", "masked"])
def test_one_level_maps_every_placement_as_the_definition_scores_it(metric, masked):
    scene = textured(50, 40, seed=5)
    template = scene[11:23, 17:31]
    counted = np.ones(template.shape, bool)
    if masked:
        counted[:5, :6] = False
    scores, step = quillet.Finder(template, mask=counted if masked else None, metric=metric,
                                  max_levels=1).coarse_scores(scene)
    assert (scores.dtype, step) == (np.float32, 1)
    expected = exhaustive(scene, template, counted, metric)
    assert scores.shape == expected.shape == (39, 27)
    assert np.allclose(scores, expected, rtol=1e-6, atol=1e-6)
    assert scores[11, 17] == (1.0 if metric == "zncc" else 0.0)


def test_turned_search_maps_its_coarse_level_onto_the_scene():
    # The template's canvas is grown for rotation and the scene searched with the same margin;
    # the map's placements are the template's own, one coarse pixel apart.
    scene = textured(320, 240, seed=8)
    template = scene[90:138, 150:198]
    finder = quillet.Finder(template, rotation=True, angle_range=(-40.0, 40.0))
    scores, step = finder.coarse_scores(scene)
    assert step > 1
    row, column = np.unravel_index(np.argmax(scores), scores.shape)
    assert abs(column * step - 150) < step and abs(row * step - 90) < step
    # Fewer angles never score higher.
    narrow, _ = quillet.Finder(template, rotation=True, angle_range=(20.0, 40.0)).coarse_scores(scene)
    assert narrow.shape == scores.shape and (narrow <= scores).all() and narrow.max() < scores.max()
