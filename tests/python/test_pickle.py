"""Pickling of the extension's classes and of a Finder: round trips to equal objects that
behave the same, equality that tells different objects apart, and hostile state that fails
with a Python exception."""
import copy
import copyreg
import math
import pickle

import numpy as np
import pytest

import _quillet as q
import quillet
from support.scenes import paste_turned, textured

SCENE = textured(160, 200, seed=11)
X0, Y0 = 70, 45
PART = SCENE[Y0:Y0 + 40, X0:X0 + 48].copy()
ROTATED_SETTINGS = q.CompileConfig(max_levels=4, coarse_step_deg=15.0, min_step_deg=1.0, fill_value=7,
                                   precompute_coarsest=False)


def properties(obj):
    """Every public property as (name, repr), so floats compare bit for bit (-0.0 too)."""
    cls = type(obj)
    return [(name, repr(getattr(obj, name))) for name in dir(cls) if isinstance(getattr(cls, name), property)]


def turned_scene(angle):
    """SCENE with PART turned `angle` degrees clockwise about its centre, pasted where it was."""
    scene = SCENE.copy()
    paste_turned(scene, PART, X0, Y0, angle)
    return scene


def found_in_place(compiled, config, scene, angle):
    m = compiled.matcher(config).match_image(scene)
    return (round(m.x), round(m.y), round(m.angle_deg)) == (X0, Y0, angle) and m.score > 0.99


ROUND_TRIPS = {
    "template": lambda: q.Template(PART),
    "template_one_row": lambda: q.Template(np.array([[0, 9, 255]], np.uint8)),
    "compiled_unrotated": lambda: q.Template(PART).compile_no_rotation(3),
    "compiled_rotated": lambda: q.Template(PART).compile(ROTATED_SETTINGS),
    "compile_config": lambda: ROTATED_SETTINGS,
    "compile_config_fine_steps": lambda: q.CompileConfig(coarse_step_deg=0.3, min_step_deg=1e-3, fill_value=255),
    "match_config_default": lambda: q.MatchConfig(),
    "match_config": lambda: q.MatchConfig("ssd", "enabled", True, 2, 3, 4, 5, 6, 7, -0.0, 0.1),
    "match": lambda: q.Template(PART).compile_no_rotation().matcher().match_image(turned_scene(0.0)),
    "match_subpixel": lambda: q.Template(PART).compile().matcher(q.MatchConfig(rotation="enabled")).match_image(
        turned_scene(33.0)),
}
COPIES = {
    "protocol_2": lambda obj: pickle.loads(pickle.dumps(obj, protocol=2)),
    "highest_protocol": lambda obj: pickle.loads(pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)),
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("copier", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("make", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_round_trip_gives_an_equal_object(make, copier):
    original = make()
    back = copier(original)
    assert type(back) is type(original) and back is not original
    assert back == original and not back != original and hash(back) == hash(original)
    assert properties(back) == properties(original)
    assert repr(back) == repr(original)


def test_match_config_keeps_the_sign_of_zero_and_32_bit_values():
    back = pickle.loads(pickle.dumps(q.MatchConfig(min_var_i=-0.0, min_score=0.1)))
    assert math.copysign(1.0, back.min_var_i) == -1.0
    assert back.min_score == 0.10000000149011612


@pytest.mark.parametrize(
    "compile_it, config, angle",
    [
        (lambda t: t.compile_no_rotation(3), q.MatchConfig(), 0),
        (lambda t: t.compile(ROTATED_SETTINGS), q.MatchConfig(rotation="enabled"), 33),
    ],
    ids=["unrotated", "rotated"],
)
def test_unpickled_compiled_template_finds_the_part(compile_it, config, angle):
    compiled = pickle.loads(pickle.dumps(compile_it(pickle.loads(pickle.dumps(q.Template(PART))))))
    assert found_in_place(compiled, pickle.loads(pickle.dumps(config)), turned_scene(angle), angle)


def test_unpickled_finder_finds_the_part():
    finder = pickle.loads(pickle.dumps(quillet.Finder(PART, rotation=True, coarse_step_deg=15.0, beam_width=4)))
    m = finder.find(turned_scene(-20.0))
    assert (round(m.x), round(m.y), round(m.angle_deg), (finder.width, finder.height)) == (X0, Y0, -20, (48, 40))


def other_pixel():
    pixels = PART.copy()
    pixels[5, 5] ^= 1
    return pixels


# Pairs that differ in one respect each compare unequal.
UNEQUAL = {
    "template_one_pixel": (lambda: q.Template(PART), lambda: q.Template(other_pixel())),
    "template_shape": (lambda: q.Template(PART[:4, :6].copy()), lambda: q.Template(PART[:4, :6].reshape(6, 4).copy())),
    "compiled_kind": (lambda: q.Template(PART).compile_no_rotation(), lambda: q.Template(PART).compile()),
    "compiled_source": (lambda: q.Template(PART).compile_no_rotation(), lambda: q.Template(other_pixel()).compile_no_rotation()),
    "compiled_max_levels": (lambda: q.Template(PART).compile_no_rotation(3), lambda: q.Template(PART).compile_no_rotation(4)),
    "compiled_settings": (lambda: q.Template(PART).compile(), lambda: q.Template(PART).compile(ROTATED_SETTINGS)),
    "compile_config": (lambda: q.CompileConfig(), lambda: q.CompileConfig(fill_value=1)),
    "match_config": (lambda: q.MatchConfig(), lambda: q.MatchConfig(min_score=-1e30)),
    "match_config_metric": (lambda: q.MatchConfig(), lambda: q.MatchConfig(metric="ssd")),
    "match": (ROUND_TRIPS["match"], ROUND_TRIPS["match_subpixel"]),
}


@pytest.mark.parametrize("make_a, make_b", UNEQUAL.values(), ids=UNEQUAL.keys())
def test_objects_that_differ_compare_unequal(make_a, make_b):
    a, b = make_a(), make_b()
    assert a != b and not a == b


@pytest.mark.parametrize("make", [ROUND_TRIPS["compile_config"], ROUND_TRIPS["template"], ROUND_TRIPS["match"]])
def test_equal_objects_are_one_key_and_other_types_never_equal(make):
    obj = make()
    assert {obj: "found"}[copy.deepcopy(obj)] == "found"
    assert obj != obj.__getstate__() and obj != None  # noqa: E711


class Forged:
    """Pickles to the bytes of a `cls` whose state is `state`: a tampered pickle of a `cls`."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    @property  # type: ignore[misc]
    def __class__(self):  # the pickler checks the class named in the pickle against this
        return self.cls

    def __reduce__(self):
        return copyreg.__newobj__, (self.cls,), self.state


NAN, INF = float("nan"), float("inf")
TPL = q.Template(PART)
GOOD_MATCH_CONFIG = ("zncc", "disabled", False, 6, 8, 3, 6, 8, 2, 1e-8, -INF)


def match_config_with(index, value):
    state = list(GOOD_MATCH_CONFIG)
    state[index] = value
    return tuple(state)


@pytest.mark.parametrize("make", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_forged_pickles_are_the_bytes_of_real_ones(make):
    original = make()
    assert pickle.dumps(Forged(type(original), original.__getstate__())) == pickle.dumps(original)


@pytest.mark.parametrize(
    "cls, state, exception, message",
    [
        # the shape of the state
        (q.Template, 5, TypeError, "Template state must be a tuple of 3 items, not int"),
        (q.Template, [2, 2, b"abcd"], TypeError, "Template state must be a tuple of 3 items, not list"),
        (q.Template, (2, 2), TypeError, "Template state must be a tuple of 3 items, not a tuple of 2 items"),
        (q.Match, (1.0, 2.0, 3.0), TypeError, "Match state must be a tuple of 4 items, not a tuple of 3 items"),
        (q.CompileConfig, (), TypeError, "CompileConfig state must be a tuple of 5 items, not a tuple of 0 items"),
        (q.MatchConfig, GOOD_MATCH_CONFIG[:10], TypeError, "MatchConfig state must be a tuple of 11 items, not a tuple of 10"),
        (q.CompiledTemplate, (TPL, 6, 6), TypeError, "CompiledTemplate state must be a tuple of 2 items, not a tuple of 3"),
        # the types of its items
        (q.Template, (2, 2, "abcd"), TypeError, "argument 'pixels' must be bytes, not str"),
        (q.Template, (2, 2, bytearray(b"abcd")), TypeError, "argument 'pixels' must be bytes, not bytearray"),
        (q.Template, (2.0, 2, b"abcd"), TypeError, "argument 'width'"),
        (q.Match, ("1", 2.0, 3.0, 4.0), TypeError, "argument 'x'"),
        (q.CompileConfig, (6, 10.0, 0.5, 0, 1), TypeError, "argument 'precompute_coarsest'"),
        (q.MatchConfig, match_config_with(1, 5), TypeError, "argument 'rotation'"),
        (q.MatchConfig, match_config_with(4, 8.0), TypeError, "argument 'beam_width'"),
        (q.CompiledTemplate, (PART, 6), TypeError, "argument 'template' must be Template, not numpy.ndarray"),
        (q.CompiledTemplate, (TPL, None), TypeError, "argument 'max_levels'"),
        (q.CompiledTemplate, (TPL, q.MatchConfig()), TypeError, "argument 'max_levels'"),
        # sizes and values
        (q.Template, (2, 2, b"abc"), RuntimeError, "buffer too small: needed=4 got=3"),
        (q.Template, (2, 2, b"abcde"), RuntimeError, "invalid dimensions: width=2 height=2"),
        (q.Template, (0, 0, b""), RuntimeError, "invalid dimensions: width=0 height=0"),
        (q.Template, (2**63, 4, b"abcd"), RuntimeError, "invalid dimensions: width=9223372036854775808 height=4"),
        (q.Template, (-1, 2, b"ab"), OverflowError, "argument 'width'"),
        (q.Template, (1, 2**64, b"ab"), OverflowError, "argument 'height'"),
        (q.CompileConfig, (6, 10.0, 0.5, 256, True), OverflowError, "argument 'fill_value'"),
        (q.CompileConfig, (0, 10.0, 0.5, 0, True), RuntimeError, "invalid config: max_levels must be at least 1"),
        (q.CompileConfig, (6, NAN, 0.5, 0, True), RuntimeError, "invalid config: coarse_step_deg must be a positive finite value"),
        (q.CompileConfig, (6, 10.0, 20.0, 0, True), RuntimeError, "invalid config: min_step_deg must not exceed coarse_step_deg"),
        (q.MatchConfig, match_config_with(0, "ncc"), ValueError, "metric must be 'zncc' or 'ssd'"),
        (q.MatchConfig, match_config_with(4, 0), RuntimeError, "invalid config: beam_width must be at least 1"),
        (q.MatchConfig, match_config_with(9, NAN), RuntimeError, "invalid config: min_var_i must be a non-negative finite value"),
        (q.MatchConfig, match_config_with(10, NAN), RuntimeError, "invalid config: min_score must be finite or NEG_INFINITY"),
        (q.MatchConfig, match_config_with(10, INF), RuntimeError, "invalid config: min_score must be finite or NEG_INFINITY"),
        (q.MatchConfig, match_config_with(6, -1), OverflowError, "argument 'nms_radius'"),
        (q.CompiledTemplate, (TPL, 0), RuntimeError, "invalid config: max_levels must be at least 1"),
        (q.CompiledTemplate, (TPL, -1), OverflowError, "argument 'max_levels'"),
        (q.CompiledTemplate, (q.Template(np.full((8, 8), 9, np.uint8)), 6), RuntimeError, "degenerate template: zero variance"),
        (q.CompiledTemplate, (q.Template(PART[:2, :2].copy()), q.CompileConfig()), RuntimeError,
         "degenerate template: template too small for rotation"),
    ],
)
def test_hostile_state_fails_with_a_python_exception(cls, state, exception, message):
    with pytest.raises(exception) as raised:
        pickle.loads(pickle.dumps(Forged(cls, state)))
    assert str(raised.value).startswith(message)


def test_hostile_state_nested_in_a_compiled_template_fails_at_its_own_class():
    state = (Forged(q.Template, (4, 4, b"short")), q.CompileConfig())
    with pytest.raises(RuntimeError, match="buffer too small: needed=16 got=5"):
        pickle.loads(pickle.dumps(Forged(q.CompiledTemplate, state)))
    with pytest.raises(RuntimeError, match="invalid config: coarse_step_deg must be at most 90 degrees"):
        pickle.loads(pickle.dumps(Forged(q.CompiledTemplate, (TPL, Forged(q.CompileConfig, (6, 91.0, 0.5, 0, True))))))


# Uses of each class's instances; the picklable ones also pickle and compare.
SHARED_USES = (repr, pickle.dumps, lambda obj: obj == obj)
USES = {
    q.Template: (lambda t: t.compile_no_rotation(), *SHARED_USES),
    q.CompiledTemplate: (lambda c: c.matcher(), *SHARED_USES),
    q.MatchConfig: (lambda c: c.beam_width, *SHARED_USES),
    q.CompileConfig: (lambda c: c.validate(), *SHARED_USES),
    q.Match: (lambda m: m.score, *SHARED_USES),
    q.Matcher: (lambda m: m.match_image(SCENE), repr),
}


@pytest.mark.parametrize("cls", USES.keys(), ids=lambda cls: cls.__name__)
def test_an_instance_made_without_its_state_raises_wherever_it_is_used(cls):
    # A pickle's NEWOBJ without its BUILD: the class's __new__ alone. Its value used to be
    # uninitialised memory; a Template of 519691042928 x 0 pixels was one outcome.
    made = pickle.loads(b"\x80\x02c_quillet\n" + cls.__name__.encode() + b"\n)\x81.")
    for use in USES[cls]:
        with pytest.raises(TypeError, match="object was created without its constructor or pickled state"):
            use(made)
