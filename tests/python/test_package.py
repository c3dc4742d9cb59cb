"""The quillet package: what it accepts, what it returns, its command line, stubs and install."""
import dataclasses
import json
import math
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import quillet
from quillet import cli
from support.scenes import textured

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCENE = textured(200, 240, seed=3)
X0, Y0 = 101, 57


def run(*args, cwd=None, env=None):
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd, env=env)


def test_readme_python_examples_run():
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert blocks
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {})


@pytest.mark.parametrize(
    "scene, template",
    [
        (SCENE, SCENE[Y0:Y0 + 40, X0:X0 + 48]),                                    # a strided crop
        (np.asfortranarray(SCENE), SCENE.T.T[Y0:Y0 + 40, X0:X0 + 48]),            # Fortran order
        (np.dstack([SCENE] * 3), np.dstack([SCENE[Y0:Y0 + 40, X0:X0 + 48]] * 4)),  # RGB scene, RGBA template
    ],
    ids=["crop", "fortran", "rgb"],
)
def test_arrays_numpy_users_hand_over(scene, template):
    m = quillet.find(scene, template)
    assert (round(m.x), round(m.y), m.score) == (X0, Y0, 1.0)


def test_colour_is_reduced_with_the_png_weights():
    rgba = np.array([[[255, 0, 0, 9], [0, 255, 0, 9], [0, 0, 255, 9], [10, 20, 30, 0]]], np.uint8)
    # (77 R + 150 G + 29 B + 128) >> 8
    assert quillet.to_gray(rgba).tolist() == [[77, 149, 29, 18]]


def test_paths_and_files(tmp_path):
    Image.fromarray(SCENE).save(tmp_path / "scene.png")
    Image.fromarray(np.dstack([SCENE[Y0:Y0 + 40, X0:X0 + 48]] * 3)).save(tmp_path / "part.png")
    assert np.array_equal(quillet.load_image(tmp_path / "scene.png"), SCENE)
    m = quillet.find(tmp_path / "scene.png", str(tmp_path / "part.png"))
    assert (round(m.x), round(m.y)) == (X0, Y0)
    with pytest.raises(FileNotFoundError, match="No such file or directory: .*missing.png"):
        quillet.load_image(tmp_path / "missing.png")


PART = SCENE[Y0:Y0 + 40, X0:X0 + 48]


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda: quillet.Finder(SCENE.astype(np.int64)), TypeError, "template must hold uint8 or uint16 pixels, not int64"),
        (lambda: quillet.find(SCENE[None], PART), ValueError, "scene must be 2-D gray"),
        (lambda: quillet.find(PART, SCENE), ValueError, r"the template \(240x200\) is larger than the scene \(48x40\)"),
        (lambda: quillet.find(np.full((60, 60), 7, np.uint8), PART), ValueError,
         "the scene has no contrast to match: every pixel is 7"),
        (lambda: quillet.find(SCENE, PART, min_score=1.5), ValueError,
         "^min_score must be at most 1 with zncc, not 1.5: no score reaches it$"),
        (lambda: quillet.Finder(PART, beam_width=0), ValueError, "beam_width must be at least 1"),
        (lambda: quillet.Finder(PART, beam_width=-1), ValueError, "beam_width must not be negative, not -1"),
        (lambda: quillet.Finder(PART, nms_radius=2.5), TypeError, "nms_radius must be an int, not float"),
        (lambda: quillet.Finder(PART, rotation="yes"), TypeError, "rotation must be True or False, not 'yes'"),
        (lambda: quillet.Finder(PART, parallel=1), TypeError, "parallel must be True or False, not 1"),
        (lambda: quillet.Finder(PART, min_score="high"), TypeError, "min_score must be a number, not str"),
        (lambda: quillet.Finder(PART, metric="ncc"), ValueError, "metric must be one of 'zncc', 'ssd', not 'ncc'"),
        (lambda: quillet.Finder(PART, coarse_step_deg=200.0), ValueError, "coarse_step_deg must be at most 90 degrees"),
        (lambda: quillet.find(SCENE, PART, beam_widht=3), TypeError,
         r"unknown setting 'beam_widht' \(did you mean 'beam_width'\?\); the settings are: mask, rotation, angle_range, scale_range, scale_step, max_levels, "),
        (lambda: quillet.Finder(np.full((8, 8), 3, np.uint8)), ValueError, "degenerate template"),
        (lambda: quillet.Finder(PART).find_all(SCENE, -1), ValueError, "k must not be negative, not -1"),
        (lambda: quillet.find(SCENE, PART, timeout=0), ValueError, "timeout must be positive, not 0"),
        (lambda: quillet.Finder(PART).find_all(SCENE, 2, timeout="1"), TypeError, "timeout must be a number of seconds, not str"),
    ],
    ids=["dtype", "3-D", "larger", "flat", "min_score", "beam_0", "negative", "float_int", "bool_word", "bool_int",
         "float_str", "word", "step", "misspelt", "flat_template", "k", "timeout_0", "timeout_str"],
)
def test_refusals_speak_the_users_terms(call, exception, message):
    with pytest.raises(exception, match=message) as raised:
        call()
    assert not isinstance(raised.value, quillet._quillet._Error)  # chosen by the kind, not passed on


def test_the_extension_keeps_raising_runtime_error_with_its_text_and_a_kind():
    with pytest.raises(RuntimeError, match="^invalid config: beam_width must be at least 1$") as raised:
        quillet._quillet.MatchConfig(beam_width=0)
    assert raised.value.kind == "invalid_config"
    matcher = quillet._quillet.Template(PART.copy()).compile_no_rotation().matcher()
    with pytest.raises(RuntimeError, match="^roi out of bounds: x=0 y=0 width=48 height=40 img_width=8 img_height=8$") as raised:
        matcher.match_image(np.zeros((8, 8), np.uint8))
    assert raised.value.kind == "roi_out_of_bounds"


def test_match_unpacks_compares_pickles_and_knows_its_corners():
    m = quillet.Match(10.0, 20.0, 90.0, 0.5, 4, 2)
    assert tuple(m) == (10.0, 20.0, 90.0, 0.5)
    assert pickle.loads(pickle.dumps(m)) == m
    assert m.center == (11.5, 20.5)
    # Turned 90 degrees clockwise (y down): the 4 x 2 box stands 2 wide and 4 tall, and its
    # own top-left corner is now at the top right.
    expected = [(12.5, 18.5), (12.5, 22.5), (10.5, 22.5), (10.5, 18.5)]
    assert np.allclose(m.corners(), expected)


def test_match_to_dict_names_its_fields_and_reads_back_through_json():
    m = quillet.Match(10.25, 20.5, 90.0, 0.5, 4, 2, 1.5)
    record = m.to_dict()
    assert list(record) == [f.name for f in dataclasses.fields(quillet.Match)] + ["center", "corners"]
    assert record["center"] == list(m.center) and np.array_equal(record["corners"], m.corners())
    assert quillet.Match.from_dict(json.loads(json.dumps(record))) == m
    # A field with a default may be missing; the derived values and other keys are left aside.
    assert quillet.Match.from_dict({"x": 1.0, "y": 2.0, "angle_deg": 0.0, "score": 1.0, "width": 4, "height": 2,
                                    "center": [0, 0], "note": "x"}) == quillet.Match(1.0, 2.0, 0.0, 1.0, 4, 2)
    with pytest.raises(TypeError, match="score"):
        quillet.Match.from_dict({"x": 1.0, "y": 2.0, "angle_deg": 0.0, "width": 4, "height": 2})


def test_draw_outlines_the_match():
    m = quillet.Finder(SCENE[Y0:Y0 + 40, X0:X0 + 48]).find(SCENE)
    picture = quillet.draw(SCENE, [m], color=(255, 0, 0))
    assert picture.shape == SCENE.shape + (3,) and picture.dtype == np.uint8
    red = (picture[..., 0] == 255) & (picture[..., 1] == 0)
    # The outline runs along the outer edges of the matched pixels: left and top edges.
    assert red[Y0:Y0 + 40, X0 - 1:X0 + 1].any(axis=1).all() and red[Y0 - 1:Y0 + 1, X0:X0 + 48].any(axis=0).all()
    assert not red[Y0 + 5:Y0 + 35, X0 + 5:X0 + 20].any()


def test_draw_grows_with_the_picture_and_keeps_labels_apart():
    # An 8000x6000 scene: lines and labels ten times as large as on a 600-pixel one, and the
    # labels of two matches that would share a place stacked, one above the other.
    scene = np.full((6000, 8000), 128, np.uint8)
    matches = [quillet.Match(3000.0, 2000.0, 0.0, 0.987, 600, 600), quillet.Match(3100.0, 2050.0, 0.0, 0.95, 600, 600, 1.1)]
    picture = quillet.draw(scene, matches, color=(255, 0, 0))
    red = (picture[..., 0] == 255) & (picture[..., 1] == 0)
    left_edge = red[2300, 2950:3050]
    assert left_edge.sum() >= 20
    backing_rows = np.flatnonzero((picture == 0).all(axis=-1).any(axis=1))
    runs = np.split(backing_rows, np.flatnonzero(np.diff(backing_rows) > 1) + 1)
    assert len(runs) == 2 and all(len(run) >= 100 for run in runs)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli")
    Image.fromarray(SCENE).save(folder / "scene.png")
    Image.fromarray(SCENE[Y0:Y0 + 40, X0:X0 + 48]).save(folder / "part.png")
    return folder


def test_command_line_table_json_and_picture(files):
    cli = [sys.executable, "-m", "quillet", "match", str(files / "scene.png"), str(files / "part.png")]
    table = run(*cli, "--top", "2")
    assert table.returncode == 0, table.stderr
    rank, x, y, angle, score = table.stdout.splitlines()[1].split()
    assert (rank, round(float(x)), round(float(y)), angle, score) == ("1", X0, Y0, "0.00", "1.0000")
    out = run(*cli, "--rotation", "--json", "--draw", str(files / "out.png"))
    assert out.returncode == 0, out.stderr
    [match] = json.loads(out.stdout)
    assert (round(match["x"]), round(match["y"]), match["score"]) == (X0, Y0, 1.0)
    assert len(match["corners"]) == 4
    assert np.asarray(Image.open(files / "out.png")).shape == SCENE.shape + (3,)


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--top", "-1"], "quillet: error: argument --top: must not be negative: -1"),
        (["--metric", "ncc"], "quillet: error: argument --metric: invalid choice: 'ncc' (choose from 'zncc', 'ssd')"),
        (["--nms-radius", "-1"], "quillet: error: argument --nms-radius: must not be negative: -1"),
        (["--beam-width", "0"], "quillet: error: invalid config: beam_width must be at least 1"),
    ],
)
def test_command_line_refuses_bad_input_in_one_line(files, extra, message):
    out = run(sys.executable, "-m", "quillet", "match", str(files / "scene.png"), str(files / "part.png"), *extra)
    assert out.returncode != 0
    assert out.stderr == message + "\n"
    missing = run(sys.executable, "-m", "quillet", "match", str(files / "nope.png"), str(files / "part.png"))
    assert missing.returncode == 1
    assert missing.stderr == f"quillet: error: [Errno 2] No such file or directory: {str(files / 'nope.png')!r}\n"


@pytest.mark.parametrize("extra, stdout", [([], ""), (["--json"], "[]\n")], ids=["table", "json"])
def test_command_line_says_when_nothing_is_found(files, tmp_path, extra, stdout):
    Image.fromarray(textured(40, 48, seed=99)).save(tmp_path / "absent.png")  # no placement scores near it
    out = run(sys.executable, "-m", "quillet", "match", str(files / "scene.png"), str(tmp_path / "absent.png"),
              "--min-score", "0.9", *extra)
    assert (out.returncode, out.stdout, out.stderr) == (3, stdout, "quillet: no match scores at least min_score=0.9\n")


def test_command_line_json_is_match_to_dict(files):
    out = run(sys.executable, "-m", "quillet", "match", str(files / "scene.png"), str(files / "part.png"), "--top", "3",
              "--rotation", "--json")
    assert out.returncode == 0, out.stderr
    expected = quillet.Finder(SCENE[Y0:Y0 + 40, X0:X0 + 48], rotation=True).find_all(SCENE, 3)
    assert len(expected) == 3 and json.loads(out.stdout) == [m.to_dict() for m in expected]


@pytest.mark.parametrize("extra, stdout", [([], ""), (["--json"], "[]\n")], ids=["table", "json"])
def test_command_line_top_0_finds_nothing_as_find_all_0_does(files, extra, stdout):
    assert quillet.Finder(SCENE[Y0:Y0 + 40, X0:X0 + 48]).find_all(SCENE, 0) == []
    out = run(sys.executable, "-m", "quillet", "match", str(files / "scene.png"), str(files / "part.png"), "--top", "0",
              *extra)
    assert (out.returncode, out.stdout, out.stderr) == (cli.NOT_FOUND, stdout, "quillet: --top 0 asks for none\n")


def other_value(default, choices):
    """A valid value of a setting that is not its default."""
    if isinstance(default, bool):
        return not default
    if default is None or isinstance(default, int):
        return (default or 0) + 3
    if isinstance(default, float):
        return -2.5e6 if default == -math.inf else default * 0.75 + 1 / 1024
    return next(choice for choice in choices if choice != default)


# Every setting at another value than its default, those of quillet.SETTINGS included as they come.
ALL_OTHER = {"rotation": True, "angle_range": (-40.5, 30.0), "scale_range": (0.9, 1.1), "scale_step": 0.04,
             **{name: other_value(default, choices) for name, default, _, choices in quillet.SETTINGS}}


@pytest.mark.parametrize(
    "settings, k, max_overlap",
    [
        (ALL_OTHER, 3, 0.25),
        ({**ALL_OTHER, "rotation": False, "parallel": False, "precompute_coarsest": False}, None, 0.5),
        ({"rotation": False, "angle_range": None, "nms_radius": None}, 0, 1.0),
    ],
    ids=["all_other", "off", "none"],
)
def test_search_flags_read_back_as_the_settings(settings, k, max_overlap):
    flags = cli.search_flags(settings, k, max_overlap)
    args = cli._parser().parse_args(["match", "scene.png", "part.png", *flags])
    read = {name: tuple(value) if isinstance(value, list) else value for name, value in vars(args).items()}
    assert {name: read.get(name) for name in settings} == settings
    assert (args.top, args.max_overlap) == (k, max_overlap)
    # None is every setting's default that takes it, and no option spells it.
    assert not any(name in read for name, value in settings.items() if value is None)


def test_stubs_match_the_runtime(tmp_path):
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"), MYPY_CACHE_DIR=str(tmp_path))
    out = run(sys.executable, "-m", "mypy.stubtest", "--allowlist", str(ROOT / "tests/python/stubtest_allowlist.txt"),
              "--mypy-config-file", str(ROOT / "pyproject.toml"), "_quillet", "_quillet_io", "_quillet_find", "quillet", cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stdout + out.stderr


def test_pip_installs_offline_into_a_virtualenv(tmp_path):
    """pip install --no-build-isolation from a copy of the tree; then the package, its command
    line and its stubs work from another directory, without this checkout on the path."""
    source = tmp_path / "src"
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns("build", "build-*", ".git", "out", "__pycache__"))
    venv = tmp_path / "venv"
    assert run("/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)).returncode == 0
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    install = run(str(venv / "bin/pip"), "install", "--no-build-isolation", "--no-index", str(source), env=env)
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    Image.fromarray(SCENE).save(elsewhere / "scene.png")
    Image.fromarray(SCENE[Y0:Y0 + 40, X0:X0 + 48]).save(elsewhere / "part.png")
    # One version everywhere: the package's metadata, the package and the extension.
    versions = run(str(venv / "bin/python"), "-c", "import importlib.metadata as m, quillet, _quillet; "
                   "print(m.version('quillet'), quillet.__version__, _quillet.__version__)", cwd=elsewhere, env=env)
    assert versions.stdout.split() == [(ROOT / "VERSION").read_text().strip()] * 3, versions.stderr
    out = run(str(venv / "bin/quillet"), "match", "scene.png", "part.png", "--draw", "drawn.png", cwd=elsewhere, env=env)
    assert out.returncode == 0, out.stderr
    assert (elsewhere / "drawn.png").exists()
    # quillet ui's page ships with the package.
    page = run(str(venv / "bin/python"), "-c", "import importlib.resources as r; "
               "print(sorted(p.name for p in r.files('quillet.ui').joinpath('static').iterdir()))", cwd=elsewhere, env=env)
    shipped = sorted(path.name for path in (ROOT / "quillet/ui/static").iterdir())
    assert "main.js" in shipped and page.stdout.strip() == str(shipped), page.stderr
    stub = run(str(venv / "bin/python"), "-m", "mypy.stubtest", "--allowlist",
               str(ROOT / "tests/python/stubtest_allowlist.txt"), "--mypy-config-file", str(ROOT / "pyproject.toml"),
               "_quillet", "_quillet_io", "_quillet_find", "quillet",
               cwd=elsewhere, env=dict(env, MYPY_CACHE_DIR=str(tmp_path / "cache")))
    assert stub.returncode == 0, stub.stdout + stub.stderr
