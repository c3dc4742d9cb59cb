// The _quillet extension module: its frame, registration order and functions. The classes
// live in classes.cpp and configs.cpp; the core does the work, with the interpreter lock
// released while it runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "core/bank/compiled_template.hpp"
#include "core/search/matcher.hpp"
#include "core/template/rotate.hpp"
#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/configs.hpp"
#include "python/errors.hpp"
#include "python/without_gil.hpp"

namespace py = pybind11;

namespace {

using namespace quillet;
using namespace quillet::python;

// Checks that both image arguments are images and that rotation and metric are text before any
// work; the rotation and metric words are turned into enum values only later, just before each one
// is used. The template is then compiled and the image is matched, both without the interpreter
// lock.
Match match_template(const py::object& image, const py::object& templ, const py::object& rotation,
                     const py::object& metric, const py::object& parallel) {
    const py::array image_array = image_argument(image, "image");
    const py::array template_array = image_argument(templ, "template");
    const py::str rotation_text = text_argument(rotation, "rotation");
    const py::str metric_text = text_argument(metric, "metric");
    MatchConfig config;
    config.parallel = Arg<bool>::convert(parallel, "parallel");

    const Template tpl = template_from_pixels(RowOrderPixels(template_array));
    config.rotation = Arg<RotationMode>::finish(rotation_text);
    const CompileConfig defaults;
    // Enabled rotation compiles with the whole default CompileConfig. Disabled rotation uses only
    // its max_levels. A failed compile becomes a Python exception through value_or_raise.
    auto compiled = value_or_raise(without_gil([&] {
        return config.rotation == RotationMode::Enabled ? CompiledTemplate::compile_rotated(tpl, defaults)
                                                        : CompiledTemplate::compile_unrotated(tpl, defaults.max_levels);
    }));
    config.metric = Arg<Metric>::finish(metric_text);
    // The compiled template is moved into shared, const ownership held by the matcher, so it is
    // not copied.
    const Matcher matcher(std::make_shared<const CompiledTemplate>(std::move(compiled)), config);

    // `pixels` stays alive until the function returns, which covers the lambda that reads `view`
    // from it without the lock.
    const RowOrderPixels pixels(image_array);
    const ImageView view = pixels.view();
    return value_or_raise(without_gil([&] { return matcher.match_image(view); }));
}

py::tuple rotate(const py::object& image, const py::object& angle_deg, const py::object& fill_value) {
    const py::array array = image_argument(image, "image");
    const float angle = Arg<float>::convert(angle_deg, "angle_deg");
    const std::uint8_t fill = Arg<std::uint8_t>::convert(fill_value, "fill_value");
    const RowOrderPixels pixels(array);
    const ImageView view = pixels.view();
    // The lambda reads only the borrowed view, fill and angle, never Python objects, as
    // without_gil requires.
    RotatedImage rotated = without_gil([&] { return rotate_u8_bilinear_masked(view, fill, angle); });
    // Width and height are read before `rotated.mask` is moved out below. Image and mask share
    // these dimensions.
    const std::size_t width = rotated.image.width(), height = rotated.image.height();
    py::array image_out = owned_array(rotated.image.data(), width, height, "failed to construct rotated image array");
    py::array mask_out = owned_array(std::move(rotated.mask), width, height, "failed to construct rotation mask array");
    // Returns the pair as (image, mask), the order the docstring promises.
    return py::make_tuple(std::move(image_out), std::move(mask_out));
}

// The first line, followed by "--" and a blank line, is the signature form Python reads as the
// text signature.
constexpr const char* kMatchTemplateDoc =
    "match_template(image, template, rotation=\"disabled\", metric=\"zncc\", parallel=False)\n--\n\n"
    "Convenience function to match a template against an image.\n\n"
    "This is a simplified API that compiles the template and runs matching\n"
    "in a single call. For repeated matching with the same template,\n"
    "use Template.compile() and Matcher separately for better performance.\n\n"
    "Args:\n"
    "    image: 2D uint8 numpy array (height x width)\n"
    "    template: 2D uint8 numpy array (height x width)\n"
    "    rotation: \"enabled\" or \"disabled\" (default: \"disabled\")\n"
    "    metric: \"zncc\" or \"ssd\" (default: \"zncc\")\n"
    "    parallel: Enable parallel execution (default: False)\n\n"
    "Returns:\n"
    "    Match object with x, y, angle_deg, and score";

constexpr const char* kRotateDoc =
    "rotate_u8_bilinear_masked(image, angle_deg, fill_value=0)\n--\n\n"
    "Rotate a grayscale image using bilinear sampling and return a validity mask.\n\n"
    "The rotation is performed about the image center, with the same conventions as the\n"
    "library's core rotation. Positive angles rotate **clockwise** in image\n"
    "coordinates (x right, y down).\n\n"
    "Args:\n"
    "    image: 2D uint8 numpy array (height x width)\n"
    "    angle_deg: Rotation angle in degrees (clockwise)\n"
    "    fill_value: Fill value for out-of-bounds sampling (default: 0)\n\n"
    "Returns:\n"
    "    Tuple `(rotated, mask)` where `rotated` is a 2D uint8 array and `mask` is\n"
    "    a 2D uint8 array with values 0/1 indicating valid bilinear sampling\n"
    "    footprints.";

void register_module(py::module_& m) {
    py::options options;
    // Each docstring carries its own signature line, so pybind11's generated one is turned off to
    // avoid a second line.
    options.disable_function_signatures();  // the docstrings carry their own signature lines
    // The classes are registered before the functions that use them. Match, the return type of
    // match_template, comes first.
    register_match(m);
    register_compile_config(m);
    register_match_config(m);
    register_template(m);
    register_compiled_template(m);
    register_matcher(m);
    m.def("match_template", &match_template, py::arg("image"), py::arg("template"), py::arg("rotation") = "disabled",
          py::arg("metric") = "zncc", py::arg("parallel") = false, kMatchTemplateDoc);
    m.def("rotate_u8_bilinear_masked", &rotate, py::arg("image"), py::arg("angle_deg"), py::arg("fill_value") = 0,
          kRotateDoc);
    // QUILLET_VERSION is a macro and must be defined at build time.
    m.attr("__version__") = QUILLET_VERSION;
    register_error_type(m);
}

// The single execution step; any failure makes the import fail.
int exec_module(PyObject* module) {
    // Every failure is left as a set Python error and answered with -1. Python then aborts the
    // import with that error. Nothing thrown escapes into C.
    try {
        // The interpreter owns `module`. Borrowing adds a reference that is held only for this
        // scope.
        auto m = py::reinterpret_borrow<py::module_>(module);
        register_module(m);
        return 0;
    } catch (py::error_already_set& e) {
        // A Python error raised during registration is put back as the current error.
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc becomes MemoryError. Any other std::exception becomes ImportError
        // carrying what() as its message.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

// Multi-phase initialization runs exec_module on the module after it is created. The {0, nullptr}
// entry ends the list.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

// A size of 0 means the module keeps no per-module state. The name "_quillet" must match the
// suffix of PyInit__quillet.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quillet", "Python module for quillet template matching.", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Only hands the definition to Python. The module is created, and the slots run, afterwards.
PyMODINIT_FUNC PyInit__quillet() { return PyModuleDef_Init(&module_def); }
