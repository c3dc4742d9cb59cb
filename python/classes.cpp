/*
 * Binds the library's Match, Template, CompiledTemplate and Matcher types as Python classes. Each
 * bound method converts its arguments through the args helpers while holding the interpreter lock.
 * It then runs the compile or the search inside without_gil, and value_or_raise turns a failed
 * result into a Python error. Match, Template and CompiledTemplate each get a pair of state
 * functions for pickling; a compiled template's state is its source template and settings, so
 * unpickling repeats the compile. Compiled templates live in Python behind a shared pointer, and
 * each Matcher made from one holds that same pointer.
 */
#include "python/classes.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/image/io.hpp"
#include "core/search/matcher.hpp"
#include "core/template/template.hpp"
#include "python/configs.hpp"
#include "python/without_gil.hpp"

// A compiled template owns its rotation slots and cannot be copied, though its vector of banks
// declares a copy constructor; told so, pybind11 never instantiates one.
template <>
struct pybind11::detail::is_copy_constructible<quillet::CompiledTemplate> : std::false_type {};

namespace quillet::python {

void* refuse_uninitialised(std::size_t) {
    // The message names both ways an instance can exist without being built; the function never
    // returns.
    throw py::type_error("object was created without its constructor or pickled state");
}

py::tuple state_items(const py::object& state, std::size_t count, const char* class_name) {
    // A wrong state names its shape. A 3-item tuple given as a Match gives "Match state must be a
    // tuple of 4 items, not a tuple of 3 items"; a list gives "... not list".
    if (!PyTuple_Check(state.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(state.ptr())) != count) {
        const std::string shape = PyTuple_Check(state.ptr())
                                      ? "a tuple of " + std::to_string(PyTuple_GET_SIZE(state.ptr())) + " items"
                                      : type_name(state);
        raise_python(PyExc_TypeError,
                     std::string(class_name) + " state must be a tuple of " + std::to_string(count) + " items, not " + shape);
    }
    return py::reinterpret_borrow<py::tuple>(state);
}

std::string class_doc(const std::string& name, const std::string& params, const char* text) {
    // The "name(params)\n--\n\n" head is CPython's docstring signature form: inspect reads
    // __text_signature__ from it, and help() hides it.
    return name + "(" + params + ")\n--\n\n" + text;
}

std::string init_doc(const std::string& params) { return "__init__(self, " + params + ")\n--\n\n"; }

Template template_from_pixels(const RowOrderPixels& pixels) {
    const std::span<const std::uint8_t> bytes = pixels.bytes();
    // Template::create receives its own copy of the pixels, so the NumPy array may change or be
    // freed afterwards.
    return value_or_raise(Template::create(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), pixels.width(), pixels.height()));
}

namespace {

// ---- Match ----

// A read-only attribute returning a widened float.
template <class T>
auto float_field(float T::*field) {
    // Widening to double keeps the float's exact value in the Python float.
    return [field](const T& self) { return static_cast<double>(self.*field); };
}

std::string match_repr(const Match& m) {
    char buffer[160];
    // Two decimals for position and angle and four for score, e.g. Match(x=12.50, y=3.00,
    // angle_deg=-15.00, score=0.9876).
    std::snprintf(buffer, sizeof buffer, "Match(x=%.2f, y=%.2f, angle_deg=%.2f, score=%.4f)", static_cast<double>(m.x),
                  static_cast<double>(m.y), static_cast<double>(m.angle_deg), static_cast<double>(m.score));
    return buffer;
}

py::object match_state(const Match& m) {
    // Doubles widened from floats narrow back through Arg<float> unchanged, which is what lets a
    // pickled Match round-trip.
    return py::make_tuple(static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.angle_deg),
                          static_cast<double>(m.score));
}

Match match_from_state(const py::object& state) {
    const py::tuple s = state_items(state, 4, "Match");
    // A braced list is evaluated left to right, so the first bad item is the one reported, by
    // field name. Ints are accepted as well as floats.
    return {Arg<float>::convert(s[0], "x"), Arg<float>::convert(s[1], "y"), Arg<float>::convert(s[2], "angle_deg"),
            Arg<float>::convert(s[3], "score")};
}

// ---- Template ----

Template template_from_array(const py::object& obj) { return template_from_pixels(RowOrderPixels(image_argument(obj, "pixels"))); }

Template template_from_file(const py::object& path) {
    // The path is encoded while the lock is held; only the file load runs without it. A bytes path
    // is refused here, unlike in file_path_argument.
    const std::string file = path_argument(path, "path");
    const OwnedImage image = value_or_raise(without_gil([&] { return load_gray_image(file); }));
    return value_or_raise(Template::create(image.data(), image.width(), image.height()));
}

py::bytes as_bytes(std::span<const std::uint8_t> data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }

std::vector<std::uint8_t> bytes_argument(const py::object& value, const char* name) {
    // Only bytes and its subclasses pass; a bytearray or memoryview is refused. The contents are
    // copied out of the state object.
    if (!PyBytes_Check(value.ptr())) raise_wrong_type(name, "bytes", type_name(value));
    const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr()));
    return {first, first + PyBytes_GET_SIZE(value.ptr())};
}

// (width, height, pixels), and the mask's bytes after them when some pixels do not count.
py::object template_state(const Template& t) {
    py::tuple state = py::make_tuple(t.width(), t.height(), as_bytes(t.view().data));
    // An empty mask means every pixel counts, so an unmasked template pickles as three items.
    return t.mask().empty() ? state : state + py::make_tuple(as_bytes(t.mask()));
}

Template template_from_state(const py::object& state) {
    // Only a four-item tuple is read as masked; anything else is checked against three. A
    // five-item tuple therefore reports "a tuple of 3 items, not a tuple of 5 items".
    const bool masked = PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 4;
    const py::tuple s = state_items(state, masked ? 4 : 3, "Template");
    const std::size_t width = size_argument(s[0], "width");
    const std::size_t height = size_argument(s[1], "height");
    std::vector<std::uint8_t> data = bytes_argument(s[2], "pixels");
    if (!masked) return value_or_raise(Template::create(std::move(data), width, height));
    return value_or_raise(Template::create_masked(std::move(data), bytes_argument(s[3], "mask"), width, height));
}

// ---- CompiledTemplate ----

// Held by Python through a shared pointer, which every matcher made from it shares too.
using SharedCompiledTemplate = std::shared_ptr<CompiledTemplate>;

SharedCompiledTemplate share(CompiledTemplate compiled) { return std::make_shared<CompiledTemplate>(std::move(compiled)); }

SharedCompiledTemplate compile_rotated(const Template& self, const py::object& config) {
    const CompileConfig settings = config_argument<CompileConfig>(config, "config", "CompileConfig").value_or(CompileConfig{});
    // Settings are validated before the lock is released, so a bad CompileConfig raises without
    // starting a compile. None compiles with CompileConfig's defaults.
    check_or_raise(settings.validate());
    return share(value_or_raise(without_gil([&] { return CompiledTemplate::compile_rotated(self, settings); })));
}

SharedCompiledTemplate compile_unrotated(const Template& self, const py::object& max_levels) {
    // A negative or non-integer max_levels fails here, named by its parameter, before any work
    // starts.
    const std::size_t levels = size_argument(max_levels, "max_levels");
    return share(value_or_raise(without_gil([&] { return CompiledTemplate::compile_unrotated(self, levels); })));
}

// Level 0 of the pyramid is the source template; the settings are a CompileConfig for a
// rotated compile and max_levels for an unrotated one, as the two compile methods take them.
py::object compiled_template_state(const CompiledTemplate& c) {
    const OwnedImage& source = c.levels.front();
    // Level 0 is rebuilt into a Template, masked when the compile kept a mask, so the state
    // pickles as an ordinary Template.
    Template tpl = value_or_raise(c.mask.empty() ? Template::create(source.data(), source.width(), source.height())
                                                 : Template::create_masked(source.data(), c.mask, source.width(), source.height()));
    // A compile with poses stores its CompileConfig; an unrotated one stores max_levels as an int.
    // These two shapes are what compiled_template_from_state tells apart.
    return py::make_tuple(std::move(tpl), c.poses ? py::cast(c.poses->config) : py::cast(c.max_levels));
}

SharedCompiledTemplate compiled_template_from_state(const py::object& state) {
    const py::tuple s = state_items(state, 2, "CompiledTemplate");
    const py::object source = s[0], settings = s[1];
    if (!py::isinstance<Template>(source)) raise_wrong_type("template", "Template", type_name(source));
    const auto& tpl = source.cast<const Template&>();
    // A CompileConfig selects the rotated compile. Anything else goes to compile_unrotated, where
    // a wrong type is reported as argument 'max_levels'.
    return py::isinstance<CompileConfig>(settings) ? compile_rotated(tpl, settings) : compile_unrotated(tpl, settings);
}

// ---- Matcher ----

// `self` comes as a reference, so that an instance made without its state meets the refusal
// (a shared-pointer argument would fail with pybind11's own error); the matcher then shares the
// pointer of the Python object that wraps it.
Matcher make_matcher(const CompiledTemplate& self, const py::object& config) {
    const auto given = config_argument<MatchConfig>(config, "config", "MatchConfig");
    // Only a given config is validated; the MatchConfig{} used for None is not checked.
    if (given) check_or_raise(given->validate());
    // With the reference policy, pybind11 returns the Python object already wrapping self. The
    // cast then yields that object's holder, so the matcher shares ownership rather than making a
    // second owner.
    const auto shared = py::cast(&self, py::return_value_policy::reference).cast<SharedCompiledTemplate>();
    return Matcher(shared, given.value_or(MatchConfig{}));
}

Match match_image(const Matcher& matcher, const py::object& image) {
    const RowOrderPixels pixels(image_argument(image, "image"));
    // The view is taken with the lock held because an empty image raises here. pixels outlives the
    // search, which keeps any row-order copy alive.
    const ImageView view = pixels.view();
    return value_or_raise(without_gil([&] { return matcher.match_image(view); }));
}

std::vector<Match> match_topk(const Matcher& matcher, const py::object& image, const py::object& k) {
    const py::array array = image_argument(image, "image");
    // Conversion follows parameter order: the image's type and shape, then k, and only then the
    // array's layout, which may copy it.
    const std::size_t count = size_argument(k, "k");
    const RowOrderPixels pixels(array);
    const ImageView view = pixels.view();
    return value_or_raise(without_gil([&] { return matcher.match_image_topk(view, count); }));
}

// ---- Docstrings ----

constexpr const char* kCompileNoRotationDoc =
    "compile_no_rotation(self, max_levels=6)\n--\n\n"
    "Compile the template without rotation support (faster).\n\n"
    "Args:\n"
    "    max_levels: Maximum pyramid levels (default: 6)";

constexpr const char* kCompileDoc =
    "compile(self, config=None)\n--\n\n"
    "Compile the template with rotation support.\n\n"
    "Args:\n"
    "    config: CompileConfig (default: CompileConfig())";

constexpr const char* kFromFileDoc =
    "from_file(path)\n--\n\n"
    "Load a template from an image file.\n\n"
    "Args:\n"
    "    path: Path to grayscale or RGB image file";

constexpr const char* kCompiledTemplateDoc =
    "A compiled template ready for matching.\n\n"
    "The compiled template assets are held through a shared reference-counted handle,\n"
    "so ``matcher()`` can be called multiple times with different configurations\n"
    "without recompiling.";

constexpr const char* kMatcherMethodDoc =
    "matcher(self, config=None)\n--\n\n"
    "Create a matcher from this compiled template.\n\n"
    "This method is idempotent: calling it multiple times with different configurations\n"
    "is cheap, because the compiled template assets are shared through the\n"
    "reference-counted handle and are never recomputed.\n\n"
    "Args:\n"
    "    config: MatchConfig (default: MatchConfig())\n\n"
    "Returns:\n"
    "    A ready-to-use Matcher.";

constexpr const char* kMatchImageDoc =
    "match_image(self, image)\n--\n\n"
    "Match the template against an image, returning the best match.\n\n"
    "Args:\n"
    "    image: 2D uint8 numpy array (height x width)\n\n"
    "Returns:\n"
    "    Match object with x, y, angle_deg, and score";

constexpr const char* kMatchTopkDoc =
    "match_topk(self, image, k)\n--\n\n"
    "Match the template against an image, returning top-k matches.\n\n"
    "Args:\n"
    "    image: 2D uint8 numpy array (height x width)\n"
    "    k: Number of matches to return\n\n"
    "Returns:\n"
    "    List of Match objects, sorted by score (best first)";

}  // namespace

void register_match(py::module_& m) {
    // No __init__ is bound, so a Match comes from a search or from its pickled state.
    py::class_<Match> cls(m, "Match", "Match result containing position, angle, and score.");
    cls.def_property_readonly("x", float_field(&Match::x), "Top-left x coordinate of the template placement.")
        .def_property_readonly("y", float_field(&Match::y), "Top-left y coordinate of the template placement.")
        .def_property_readonly("angle_deg", float_field(&Match::angle_deg), "Rotation angle in degrees.")
        .def_property_readonly("score", float_field(&Match::score), "Match score (ZNCC in [-1, 1] or negative SSD).")
        .def("__repr__", &match_repr);
    def_state<Match>(cls, &match_state, &match_from_state);
}

void register_template(py::module_& m) {
    py::class_<Template> cls(m, "Template", class_doc("Template", "pixels", "A grayscale template for matching.").c_str());
    // The constructor runs template_from_array, and the class docstring's signature head shows it
    // to inspect as Template(pixels).
    cls.def(py::init(&template_from_array), py::arg("pixels"), init_doc("pixels").c_str())
        .def_property_readonly("width", &Template::width, "Get template width.")
        .def_property_readonly("height", &Template::height, "Get template height.")
        .def("compile_no_rotation", &compile_unrotated, py::arg("max_levels") = 6, kCompileNoRotationDoc)
        .def("compile", &compile_rotated, py::arg("config") = py::none(), kCompileDoc)
        .def_static("from_file", &template_from_file, py::arg("path"), kFromFileDoc)
        .def("__repr__", [](const Template& t) {
            return "Template(" + std::to_string(t.width()) + "x" + std::to_string(t.height()) + ")";
        });
    def_state<Template>(cls, &template_state, &template_from_state);
}

void register_compiled_template(py::module_& m) {
    // Using SharedCompiledTemplate as the holder is what lets make_matcher cast an instance to the
    // shared pointer.
    py::class_<CompiledTemplate, SharedCompiledTemplate> cls(m, "CompiledTemplate", kCompiledTemplateDoc);
    cls.def_property_readonly("num_levels", &CompiledTemplate::num_levels, "Get the number of pyramid levels.")
        .def("matcher", &make_matcher, py::arg("config") = py::none(), kMatcherMethodDoc)
        .def("__repr__", [](const CompiledTemplate& c) {
            return "CompiledTemplate(num_levels=" + std::to_string(c.num_levels()) + ")";
        });
    def_state<CompiledTemplate>(cls, &compiled_template_state, &compiled_template_from_state);
}

void register_matcher(py::module_& m) {
    // Matcher gets no constructor and no state. CompiledTemplate.matcher makes it, and its shared
    // pointer keeps the compiled data alive after the Python CompiledTemplate is gone.
    py::class_<Matcher>(m, "Matcher", "Template matcher that performs coarse-to-fine search.")
        .def("match_image", &match_image, py::arg("image"), kMatchImageDoc)
        .def("match_topk", &match_topk, py::arg("image"), py::arg("k"), kMatchTopkDoc)
        .def("__repr__", [](const Matcher&) { return "Matcher()"; });
    refuse_uninitialised_instances<Matcher>();
}

}  // namespace quillet::python
