"""Model files: every setting kept, the documented layout, hostile files refused with a clear
error, the command line's --model, and find_all's results shown in a notebook."""
import io
import json
import os
import pickle
import struct
import zlib

import numpy as np
import pytest
from PIL import Image

import quillet
from quillet.cli import main
from support.scenes import paste_turned, textured

SCENE = textured(150, 190, seed=5)
PART = SCENE[40:84, 60:108].copy()
MASK = np.ones(PART.shape, bool)
MASK[:12, :16] = False
# A value other than the default for every setting.
EVERY_SETTING = dict(rotation=True, angle_range=(-40.0, 50.0), scale_range=(0.9, 1.1), scale_step=0.04, max_levels=4,
                     coarse_step_deg=12.0, min_step_deg=1.5, fill_value=7, precompute_coarsest=False, metric="ssd",
                     parallel=True, max_image_levels=5, beam_width=6, per_angle_topk=2, nms_radius=5, roi_radius=6,
                     angle_half_range_steps=3, min_var_i=0.5, min_score=-2.5e6)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "part.qtm"
    quillet.Finder(PART, mask=MASK, **EVERY_SETTING).save(path)
    return path


def test_a_model_keeps_the_template_the_mask_and_every_setting(saved):
    loaded = quillet.Finder.load(saved)
    assert loaded.settings == EVERY_SETTING
    assert np.array_equal(loaded.template, PART) and np.array_equal(loaded.mask, MASK)
    assert pickle.loads(pickle.dumps(loaded)).settings == EVERY_SETTING
    scene = SCENE.copy()
    paste_turned(scene, PART, 60, 40, 20.0)
    assert loaded.find_all(scene, 3) == quillet.Finder(PART, mask=MASK, **EVERY_SETTING).find_all(scene, 3)


def test_defaults_are_kept_as_such():
    finder = quillet.Finder(PART)
    assert quillet.Finder(finder.template, mask=finder.mask, **finder.settings).settings == finder.settings
    assert finder.settings["nms_radius"] is None and finder.settings["min_score"] == -np.inf
    assert finder.mask is None and repr(finder) == "Finder(<48x44 template>)"


def test_the_file_is_laid_out_as_documented(saved):
    data = saved.read_bytes()
    assert data[:8] == b"\x89QTM\r\n\x1a\n"
    version, size = struct.unpack("<II", data[8:16])
    header = json.loads(data[16:16 + size])
    assert version == 1 and (header["width"], header["height"], header["mask"]) == (48, 44, True)
    assert header["settings"]["angle_range"] == [-40.0, 50.0] and header["settings"]["metric"] == "ssd"
    pixels = np.frombuffer(data[16 + size:-4], np.uint8).reshape(2, 44, 48)
    assert np.array_equal(pixels[0], PART) and np.array_equal(pixels[1], MASK)
    assert struct.unpack("<I", data[-4:])[0] == zlib.crc32(data[:-4])


def _rewritten(data, version=None, header=None, pixels=None):
    """The model `data` with some parts replaced and a checksum that fits them."""
    old_version, size = struct.unpack("<II", data[8:16])
    header = data[16:16 + size] if header is None else header
    pixels = data[16 + size:-4] if pixels is None else pixels
    body = data[:8] + struct.pack("<II", old_version if version is None else version, len(header)) + header + pixels
    return body + struct.pack("<I", zlib.crc32(body))


def _with_header(data, **changes):
    size = struct.unpack("<I", data[12:16])[0]
    header = json.loads(data[16:16 + size])
    header.update(changes)
    return _rewritten(data, header=json.dumps(header).encode())


def _with_settings(data, **changes):
    size = struct.unpack("<I", data[12:16])[0]
    settings = json.loads(data[16:16 + size])["settings"]
    return _with_header(data, settings={**settings, **changes})


HOSTILE = {
    "empty": (lambda d: b"", "not a quillet model file"),
    "a PNG": (lambda d: b"\x89PNG\r\n\x1a\n" + d[8:], "not a quillet model file"),
    "cut in the prefix": (lambda d: d[:12], "cut short"),
    "cut in the pixels": (lambda d: d[:len(d) // 2], "checksum does not match"),
    "last byte gone": (lambda d: d[:-1], "checksum does not match"),
    "a pixel changed": (lambda d: d[:-40] + bytes([d[-40] ^ 1]) + d[-39:], "checksum does not match"),
    "a newer format": (lambda d: _rewritten(d, version=2), "format 2; this quillet reads format 1"),
    "a huge header length": (lambda d: d[:12] + struct.pack("<I", 2**31) + d[16:], "header claims 2147483648 bytes"),
    "a header length past the end": (lambda d: d[:12] + struct.pack("<I", 60000) + d[16:], "cut short"),
    "header not JSON": (lambda d: _rewritten(d, header=b"{'width': 48"), "header is not JSON"),
    "header nested deep": (lambda d: _rewritten(d, header=b"[" * 30000 + b"]" * 30000), "header is not JSON"),
    "header a list": (lambda d: _rewritten(d, header=b"[1, 2]"), "not a JSON object"),
    "a huge template": (lambda d: _with_header(d, width=100_000, height=100_000), "a 100000x100000 template"),
    "a side of 0": (lambda d: _with_header(d, width=0), "width and height of at least 1"),
    "a side that is text": (lambda d: _with_header(d, height="44"), "width and height of at least 1"),
    "mask values of 2": (lambda d: _rewritten(d, pixels=d[-4 - 48 * 44 * 2:-4 - 48 * 44] + b"\x02" * (48 * 44)),
                         "values other than 0 and 1"),
    "an unknown setting": (lambda d: _with_settings(d, shell="rm -rf /"), "unknown setting 'shell'"),
    "a setting of the wrong type": (lambda d: _with_settings(d, rotation="yes"), "rotation must be True or False"),
    "a NaN score": (lambda d: _rewritten(d, header=d[16:16 + struct.unpack("<I", d[12:16])[0]].replace(
        b'"min_score": -2500000.0', b'"min_score": NaN')), "NaN is no setting"),
    "a scale range of 0": (lambda d: _with_settings(d, scale_range=[0, 1]), "scale_range must be finite with 0 < lo"),
    "a count past 64 bits": (lambda d: _with_settings(d, beam_width=2**70), "too large"),
    "a fill value past a byte": (lambda d: _with_settings(d, fill_value=1000), "fill_value"),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_files_are_refused_with_what_is_wrong(saved, tmp_path, case):
    change, message = HOSTILE[case]
    path = tmp_path / "bad.qtm"
    path.write_bytes(change(saved.read_bytes()))
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")) as error:
        quillet.Finder.load(path)
    assert str(path) in str(error.value)


def test_a_file_larger_than_any_model_is_refused_unread(tmp_path):
    path = tmp_path / "big.qtm"
    with open(path, "wb") as out:
        out.write(b"\x89QTM\r\n\x1a\n")
        out.truncate(2**28)  # sparse: nothing to read but the signature
    with pytest.raises(ValueError, match="larger than any quillet model file"):
        quillet.Finder.load(path)


def test_the_command_line_matches_with_a_model(saved, tmp_path, capsys):
    scene = SCENE.copy()
    paste_turned(scene, PART, 60, 40, -30.0)
    scene_path, template_path, mask_path = (str(tmp_path / name) for name in ("scene.png", "part.png", "mask.png"))
    Image.fromarray(scene).save(scene_path)
    Image.fromarray(PART).save(template_path)
    Image.fromarray(MASK.astype(np.uint8) * 255).save(mask_path)
    flags = ["--rotation", "--angles", "-40", "50", "--scale", "0.9", "1.1", "--scale-step", "0.04", "--max-levels", "4",
             "--coarse-step-deg", "12", "--min-step-deg", "1.5", "--fill-value", "7", "--no-precompute-coarsest",
             "--metric", "ssd", "--parallel", "--max-image-levels", "5", "--beam-width", "6", "--per-angle-topk", "2",
             "--nms-radius", "5", "--roi-radius", "6", "--angle-half-range-steps", "3", "--min-var-i", "0.5",
             "--min-score=-2.5e6", "--mask", mask_path]

    def printed(*argv):
        assert main(list(argv)) == 0
        return capsys.readouterr().out

    by_hand = printed("match", scene_path, template_path, "--top", "2", "--json", *flags)
    assert printed("match", "--model", str(saved), scene_path, "--top", "2", "--json") == by_hand
    many = printed("match-many", "--model", str(saved), scene_path, scene_path, "--top", "2", "--no-progress")
    assert [json.loads(line)["matches"] for line in many.splitlines()] == [json.loads(by_hand)] * 2
    # Settings given beside the model replace its own.
    best = json.loads(printed("match", "--model", str(saved), scene_path, "--json", "--min-score=-1e9"))
    assert best == json.loads(by_hand)[:1]
    assert main(["match", scene_path, template_path, "--model", str(saved)]) == 1
    assert "not both" in capsys.readouterr().err


def test_find_all_shows_itself_drawn_in_a_notebook():
    scene = SCENE.copy()
    paste_turned(scene, PART, 60, 40, 15.0)
    matches = quillet.Finder(PART, rotation=True).find_all(scene, 2)
    picture = Image.open(io.BytesIO(matches._repr_png_()))
    assert picture.size == (190, 150) and picture.mode == "RGB"
    page = matches._repr_html_()
    assert page.count("<tr>") == 3 and "data:image/png;base64," in page and f"{matches[0].score:.4f}" in page
    plain = pickle.loads(pickle.dumps(matches))
    assert plain == list(matches) and isinstance(plain, quillet.Matches)
    assert quillet.Matches([])._repr_html_() == "<p>no matches</p>"
