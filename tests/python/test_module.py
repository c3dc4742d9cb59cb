import inspect

import numpy as np
import pytest

import _quillet as q


def test_registers_classes_functions_and_version_in_order():
    public = [name for name in vars(q) if not name.startswith("_")]
    assert public == [
        "Match", "CompileConfig", "MatchConfig", "Template", "CompiledTemplate", "Matcher",
        "match_template", "rotate_u8_bilinear_masked",
    ]
    assert q.__version__ == "0.2.5"
    assert q.__doc__ == "Python module for quillet template matching."
    assert issubclass(q._Error, RuntimeError)


def _compiled():
    return q.Template(np.arange(64, dtype=np.uint8).reshape(8, 8)).compile_no_rotation()


@pytest.mark.parametrize(
    "get_callable, signature",
    [
        (lambda: q.rotate_u8_bilinear_masked, "(image, angle_deg, fill_value=0)"),
        (lambda: q.match_template, "(image, template, rotation='disabled', metric='zncc', parallel=False)"),
        (lambda: q.Template, "(pixels)"),
        (lambda: q.Template.from_file, "(path)"),
        (lambda: q.Template(np.eye(3, dtype=np.uint8)).from_file, "(path)"),
        (lambda: q.Template.compile, "(self, config=None)"),
        (lambda: q.Template(np.eye(3, dtype=np.uint8)).compile, "(config=None)"),
        (lambda: q.Template(np.eye(3, dtype=np.uint8)).compile_no_rotation, "(max_levels=6)"),
        (lambda: q.CompileConfig().validate, "()"),
        (lambda: q.MatchConfig().validate, "()"),
        (lambda: _compiled().matcher, "(config=None)"),
        (lambda: q.CompiledTemplate.matcher, "(self, config=None)"),
        (lambda: _compiled().matcher().match_image, "(image)"),
        (lambda: _compiled().matcher().match_topk, "(image, k)"),
    ],
)
def test_signatures_come_from_the_docstrings(get_callable, signature):
    assert str(inspect.signature(get_callable())) == signature


def test_match_template_signature_line_is_written_as_documented():
    assert q.match_template.__text_signature__ == '(image, template, rotation="disabled", metric="zncc", parallel=False)'


@pytest.mark.parametrize("cls", [q.Match, q.Matcher, q.CompiledTemplate])
def test_classes_without_constructor_refuse_to_be_called(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    "make, attribute",
    [
        (lambda: q.MatchConfig(), "beam_width"),
        (lambda: q.CompileConfig(), "max_levels"),
        (lambda: q.Template(np.eye(3, dtype=np.uint8)), "width"),
        (_compiled, "num_levels"),
    ],
)
def test_objects_are_immutable(make, attribute):
    obj = make()
    with pytest.raises(AttributeError):
        setattr(obj, attribute, 1)
    with pytest.raises(AttributeError):
        obj.extra = 1
