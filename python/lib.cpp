// The _quillet extension module: argument conversion, array exchange and error mapping only;
// the core does the work, with the interpreter lock released while it runs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/image/io.hpp"
#include "core/search/matcher.hpp"
#include "core/search/records.hpp"
#include "core/template/rotate.hpp"
#include "core/template/template.hpp"
#include "python/without_gil.hpp"

namespace py = pybind11;

namespace {

using quillet::CompileConfig;
using quillet::ImageView;
using quillet::MatchConfig;
using quillet::Result;
using quillet::Status;
using quillet::python::without_gil;

// ---- Error mapping ----------------------------------------------------------------------
// pybind11 turns std::runtime_error into RuntimeError and std::bad_alloc into MemoryError.

template <class T>
T value_or_raise(Result<T> result) {
    // The value is moved out rather than copied, so large payloads such as images and compiled
    // templates leave the Result without duplication. Every core failure, whatever its kind,
    // reaches Python as RuntimeError with the core's message.
    if (!result) throw std::runtime_error(result.error().message());
    return std::move(*result);
}

// This does the same mapping for a Status that carries no value. It is used after each validate()
// call, so an invalid configuration raises RuntimeError.
void check_or_raise(const Status& status) {
    if (!status) throw std::runtime_error(status.error().message());
}

// Setting the Python error first and then throwing error_already_set lets pybind11 restore exactly
// this type at the boundary. The runtime_error path would collapse it into RuntimeError.
[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Re-raises the pending conversion error with its message prefixed by the parameter name, so
// the caller knows which argument failed. Its type is kept when it is one of the plain
// conversion types, else narrowed to the plain base (a UnicodeEncodeError becomes ValueError,
// whose constructor takes a bare message); any other error (MemoryError) passes unchanged.
[[noreturn]] void raise_pending_for(const char* name) {
    // Constructing error_already_set fetches and clears the pending error. That leaves the
    // indicator free for raise_python to set a new one.
    py::error_already_set pending;
    // matches() also accepts subclasses, and the first listed type that matches is used. For
    // example, a UnicodeEncodeError matches ValueError and is re-raised as a plain ValueError.
    for (PyObject* type : {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError}) {
        if (pending.matches(type)) {
            // The result reads like "argument 'k': 'float' object cannot be interpreted as an
            // integer", with the original message kept after the parameter name.
            raise_python(type, std::string("argument '") + name + "': " + py::str(pending.value()).cast<std::string>());
        }
    }
    // The captured error is thrown as it was, with its original type and message.
    throw pending;
}

// This is the C-level type name that Python prints in its own TypeErrors, such as "int" or
// "numpy.ndarray".
std::string type_name(const py::handle& obj) { return Py_TYPE(obj.ptr())->tp_name; }

// The message takes the form "argument 'metric' must be str, not int", matching the wording of
// Python's own argument errors.
[[noreturn]] void raise_wrong_type(const char* name, const char* expected, const std::string& got) {
    raise_python(PyExc_TypeError, std::string("argument '") + name + "' must be " + expected + ", not " + got);
}

// ---- Argument conversion -----------------------------------------------------------------
// Parameters arrive as plain objects and are converted in parameter order, so the first
// failing parameter is the one reported, by name.

// A two-dimensional uint8 NumPy array (or subclass); the returned reference keeps it alive
// for the call.
py::array image_argument(const py::object& obj, const char* name) {
    // The check uses NumPy's own C-API test, so ndarray subclasses are accepted while lists and
    // buffers are refused with TypeError.
    const auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(obj.ptr())) raise_wrong_type(name, "a 2-D uint8 numpy array", type_name(obj));
    // The borrowed reference adds a reference count, so the returned py::array keeps the caller's
    // array alive for as long as it is held.
    auto array = py::reinterpret_borrow<py::array>(obj);
    // Dtypes are compared with NumPy's equivalence test rather than object identity, so any dtype
    // object that describes unsigned 8-bit data passes.
    const bool is_u8 = api.PyArray_EquivTypes_(array.dtype().ptr(), py::dtype::of<std::uint8_t>().ptr());
    if (array.ndim() != 2 || !is_u8) {
        // A 3-D float64 input, for example, is reported as "must be a 2-D uint8 numpy array, not a
        // 3-D float64 array".
        const std::string got = "a " + std::to_string(array.ndim()) + "-D " + py::str(array.dtype()).cast<std::string>() + " array";
        raise_wrong_type(name, "a 2-D uint8 numpy array", got);
    }
    return array;
}

// Instances of str and its subclasses pass. A bytes object is refused with TypeError, not decoded.
py::str text_argument(const py::object& obj, const char* name) {
    if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(name, "str", type_name(obj));
    return py::reinterpret_borrow<py::str>(obj);
}

// bool cannot be subclassed, so only True and False pass. Truthy values such as 1 are refused with
// TypeError instead of being coerced.
bool bool_argument(const py::object& obj, const char* name) {
    if (!PyBool_Check(obj.ptr())) raise_wrong_type(name, "bool", type_name(obj));
    // True and False are singletons, so a pointer comparison is enough.
    return obj.ptr() == Py_True;
}

// Any real number, rounded to the nearest 32-bit float (too large becomes infinity).
float f32_argument(const py::object& obj, const char* name) {
    // PyFloat_AsDouble accepts floats, ints and objects with __float__. It returns -1.0 on
    // failure, but -1.0 is also a legitimate value, so only a pending error marks a real failure.
    const double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) raise_pending_for(name);
    return static_cast<float>(value);
}

std::size_t size_argument(const py::object& obj, const char* name) {
    // PyNumber_Index accepts ints and objects with __index__, such as NumPy integers, and rejects
    // floats with TypeError. The new reference is stolen so it is released on every path.
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) raise_pending_for(name);
    // PyLong_AsSize_t raises OverflowError for negative ints and for ints above SIZE_MAX, so a
    // negative k is reported under the parameter's name.
    const std::size_t value = PyLong_AsSize_t(index.ptr());
    // SIZE_MAX is itself a valid result, so (size_t)-1 only signals failure when an error is also
    // pending.
    if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) raise_pending_for(name);
    return value;
}

std::uint8_t u8_argument(const py::object& obj, const char* name) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) raise_pending_for(name);
    // The overflow flag receives ±1 for ints beyond long long instead of raising. This lets huge
    // values such as 10**30 reach the same 0..255 message as small ones.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // An error that is pending alongside -1 is re-raised under the parameter's name. Otherwise the
    // range check below would replace it with its own message.
    if (value == -1 && PyErr_Occurred()) raise_pending_for(name);
    // For example, 256 and -1 both raise OverflowError "argument 'fill_value': value must be in
    // 0..255".
    if (overflow != 0 || value < 0 || value > 255) {
        raise_python(PyExc_OverflowError, std::string("argument '") + name + "': value must be in 0..255");
    }
    return static_cast<std::uint8_t>(value);
}

// An instance of the bound class T, or None for its default.
template <class T>
std::optional<T> config_argument(const py::object& obj, const char* name, const char* class_name) {
    // None means "use the defaults". The caller substitutes a default-constructed T.
    if (obj.is_none()) return std::nullopt;
    // The c_str() of the temporary string is still valid here, because raise_wrong_type copies it
    // into a std::string before the full expression ends.
    if (!py::isinstance<T>(obj)) raise_wrong_type(name, (std::string(class_name) + " or None").c_str(), type_name(obj));
    // Casting to T by value hands back a copy of the C++ object held by the Python instance.
    return obj.cast<T>();
}

// Word parsing: the whole text lower-cased by Python's own str.lower(), nothing trimmed.
bool word_is(const py::str& lowered, const char* word) { return lowered.equal(py::str(word)); }

// Lower-casing goes through Python's str.lower, so "ZNCC" and "Zncc" are accepted but " zncc" with
// a space is not.
quillet::Metric parse_metric(const py::str& text) {
    const py::str lowered = text.attr("lower")();
    if (word_is(lowered, "zncc")) return quillet::Metric::Zncc;
    if (word_is(lowered, "ssd")) return quillet::Metric::Ssd;
    // py::value_error reaches Python as ValueError.
    throw py::value_error("metric must be 'zncc' or 'ssd'");
}

// Parsing follows the same rules as metrics: case-insensitive, whole text only, and ValueError for
// any other word.
quillet::RotationMode parse_rotation(const py::str& text) {
    const py::str lowered = text.attr("lower")();
    if (word_is(lowered, "enabled")) return quillet::RotationMode::Enabled;
    if (word_is(lowered, "disabled")) return quillet::RotationMode::Disabled;
    throw py::value_error("rotation must be 'enabled' or 'disabled'");
}

// ---- Array exchange ----------------------------------------------------------------------

// The pixels of an image array in row order. A C-ordered array is read in place; any other
// contiguous layout (Fortran order) is copied into row order first, so pixels never move.
class RowOrderPixels {
public:
    // The width comes from axis 1 and the height from axis 0, because NumPy images are indexed
    // (row, column).
    explicit RowOrderPixels(const py::array& array)
        : width_(static_cast<std::size_t>(array.shape(1))), height_(static_cast<std::size_t>(array.shape(0))) {
        // An empty array skips every check and leaves bytes_ empty. The zero dimension is then
        // rejected later, when view() is built.
        if (array.size() == 0) return;
        const int flags = array.flags();
        const bool aligned = (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
        const bool c_order = (flags & py::array::c_style) != 0;
        const bool f_order = (flags & py::array::f_style) != 0;
        const auto* data = static_cast<const std::uint8_t*>(array.data());
        // A strided slice such as a[:, ::2] carries neither contiguity flag, so it is refused with
        // TypeError instead of being gathered.
        if (!aligned || !(c_order || f_order) || data == nullptr) {
            throw py::type_error("The given array is not contiguous or is misaligned.");
        }
        // A single-row or single-column array can be both C- and F-contiguous. Testing C order
        // first lets such arrays be read in place.
        if (c_order) {
            // The span borrows NumPy's buffer. The caller must keep the array alive while this
            // object is in use, which every caller here does by holding a py::array.
            bytes_ = {data, width_ * height_};
            return;
        }
        // Only the Fortran-ordered case allocates. It makes one row-ordered copy of the whole
        // image.
        copy_.resize(width_ * height_);
        // Strides are in bytes, but a uint8 element is one byte, so they are also element steps.
        const auto row_step = array.strides(0), column_step = array.strides(1);
        for (std::size_t y = 0; y < height_; ++y) {
            for (std::size_t x = 0; x < width_; ++x) {
                // For a 2x3 Fortran array the strides are (1, 2), so pixel y=1, x=2 is read at
                // offset 1*1 + 2*2 = 5.
                copy_[y * width_ + x] = data[static_cast<py::ssize_t>(y) * row_step + static_cast<py::ssize_t>(x) * column_step];
            }
        }
        // From here on the span views the owned copy instead of NumPy memory.
        bytes_ = copy_;
    }

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    // This makes a fresh owned copy, because Template::create takes a vector by value.
    std::vector<std::uint8_t> to_vector() const { return {bytes_.begin(), bytes_.end()}; }

    // A view with stride = width; an empty array fails here with its zero dimension.
    ImageView view() const { return value_or_raise(ImageView::create(bytes_, width_, height_, width_)); }

private:
    // width_ and height_ are set from the array's shape even when the array is empty.
    std::size_t width_;
    std::size_t height_;
    // copy_ is empty unless the source array was in Fortran order.
    std::vector<std::uint8_t> copy_;
    // bytes_ points either into the NumPy buffer or into copy_, and it is always in row order with
    // width_ * height_ bytes.
    std::span<const std::uint8_t> bytes_;
};

// A new writeable C-ordered (height, width) uint8 array that owns `pixels`.
py::array owned_array(std::vector<std::uint8_t> pixels, std::size_t width, std::size_t height, const char* failure) {
    // The caller's message is raised as ValueError when the pixel count disagrees with the shape.
    // For example, 11 bytes for a 3x4 image fail.
    if (pixels.size() != width * height) throw py::value_error(failure);
    auto holder = std::make_unique<std::vector<std::uint8_t>>(std::move(pixels));
    const std::uint8_t* data = holder->data();
    // The capsule's destructor deletes the vector when NumPy frees the array, so the buffer lives
    // exactly as long as the array.
    py::capsule base(holder.get(), [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    // Ownership is released only after the capsule exists. If building the capsule throws, the
    // unique_ptr still frees the vector.
    holder.release();
    // Because a base object is given, the array wraps the vector's buffer instead of copying it.
    return py::array_t<std::uint8_t>({height, width}, data, base);
}

quillet::Template template_from_pixels(const RowOrderPixels& pixels) {
    // The pixels are copied out of the view, and any rejection by Template::create surfaces as
    // RuntimeError.
    return value_or_raise(quillet::Template::create(pixels.to_vector(), pixels.width(), pixels.height()));
}

// ---- Renderings --------------------------------------------------------------------------

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Shortest text that reads back as the same float, never in exponent notation.
std::string float_text(float value) {
    char buffer[64];
    // Fixed format without a precision gives the shortest round-trip digits. For example, 10.0f
    // renders as "10" and 1e-8f as "0.00000001".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

// Any metric other than Zncc reads as "ssd".
std::string metric_word(quillet::Metric metric) { return metric == quillet::Metric::Zncc ? "zncc" : "ssd"; }

std::string rotation_word(quillet::RotationMode mode) {
    return mode == quillet::RotationMode::Enabled ? "enabled" : "disabled";
}

std::string match_repr(const quillet::Match& m) {
    char buffer[160];
    // The floats are widened to double because printf-style varargs require it. Position and angle
    // keep two decimals and score keeps four, as in "Match(x=12.00, y=3.50, angle_deg=0.00,
    // score=0.9871)".
    std::snprintf(buffer, sizeof buffer, "Match(x=%.2f, y=%.2f, angle_deg=%.2f, score=%.4f)", static_cast<double>(m.x),
                  static_cast<double>(m.y), static_cast<double>(m.angle_deg), static_cast<double>(m.score));
    return buffer;
}

// ---- Python classes ----------------------------------------------------------------------

// A compiled template shared with every matcher made from it. An unrotated compile keeps no
// settings of its own, so its max_levels is kept here: with level 0 (the source template) it
// is all a pickle needs to compile the same template again.
struct CompiledTemplateHandle {
    // The compiled template is held const and shared, so every Matcher made from this handle reads
    // the same assets.
    std::shared_ptr<const quillet::CompiledTemplate> compiled;
    // The level count is cached when the handle is made, so the attribute and repr never touch the
    // compiled object.
    std::size_t num_levels;
    // This is the max_levels the caller asked for, not the count that was actually built. It is
    // what the pickled state hands back to compile_unrotated.
    std::size_t max_levels;
};

CompiledTemplateHandle share(quillet::CompiledTemplate compiled, std::size_t max_levels) {
    // The level count is read before the move below, because the moved-from object can no longer
    // be asked.
    const std::size_t levels = compiled.num_levels();
    return {std::make_shared<const quillet::CompiledTemplate>(std::move(compiled)), levels, max_levels};
}

CompileConfig make_compile_config(const py::object& max_levels, const py::object& coarse_step_deg,
                                  const py::object& min_step_deg, const py::object& fill_value,
                                  const py::object& precompute_coarsest) {
    CompileConfig config;
    // Each setting is converted in parameter order, so the first bad one is reported by name.
    config.max_levels = size_argument(max_levels, "max_levels");
    config.coarse_step_deg = f32_argument(coarse_step_deg, "coarse_step_deg");
    config.min_step_deg = f32_argument(min_step_deg, "min_step_deg");
    config.fill_value = u8_argument(fill_value, "fill_value");
    config.precompute_coarsest = bool_argument(precompute_coarsest, "precompute_coarsest");
    // The cross-field checks run only after every field has converted. A failure there raises
    // RuntimeError with the core's message.
    check_or_raise(config.validate());
    return config;
}

MatchConfig make_match_config(const py::object& metric, const py::object& rotation, const py::object& parallel,
                              const py::object& max_image_levels, const py::object& beam_width,
                              const py::object& per_angle_topk, const py::object& nms_radius,
                              const py::object& roi_radius, const py::object& angle_half_range_steps,
                              const py::object& min_var_i, const py::object& min_score) {
    // Metric and rotation are type-checked first to keep parameter order, but their words are
    // parsed only after the numeric fields. So MatchConfig(metric="x", parallel=1) raises
    // TypeError for parallel, not ValueError for metric.
    const py::str metric_text = text_argument(metric, "metric");
    const py::str rotation_text = text_argument(rotation, "rotation");
    MatchConfig config;
    config.parallel = bool_argument(parallel, "parallel");
    config.max_image_levels = size_argument(max_image_levels, "max_image_levels");
    config.beam_width = size_argument(beam_width, "beam_width");
    config.per_angle_topk = size_argument(per_angle_topk, "per_angle_topk");
    config.nms_radius = size_argument(nms_radius, "nms_radius");
    config.roi_radius = size_argument(roi_radius, "roi_radius");
    config.angle_half_range_steps = size_argument(angle_half_range_steps, "angle_half_range_steps");
    config.min_var_i = f32_argument(min_var_i, "min_var_i");
    config.min_score = f32_argument(min_score, "min_score");
    // Both words are parsed here, after all numeric conversions have succeeded.
    config.metric = parse_metric(metric_text);
    config.rotation = parse_rotation(rotation_text);
    check_or_raise(config.validate());
    return config;
}

std::string compile_config_repr(const CompileConfig& c) {
    // The repr shows every CompileConfig field, with floats in their shortest form. The defaults
    // render as coarse_step_deg=10 and min_step_deg=0.5.
    return "CompileConfig(max_levels=" + std::to_string(c.max_levels) + ", coarse_step_deg=" + float_text(c.coarse_step_deg) +
           ", min_step_deg=" + float_text(c.min_step_deg) + ", fill_value=" + std::to_string(c.fill_value) +
           ", precompute_coarsest=" + bool_text(c.precompute_coarsest) + ")";
}

std::string match_config_repr(const MatchConfig& c) {
    // Only four fields are shown. Equality still compares all eleven fields through the pickled
    // state.
    return "MatchConfig(metric='" + metric_word(c.metric) + "', rotation='" + rotation_word(c.rotation) +
           "', parallel=" + bool_text(c.parallel) + ", beam_width=" + std::to_string(c.beam_width) + ")";
}

quillet::Match match_image(const quillet::Matcher& matcher, const py::object& image) {
    // Argument checks and the pixel copy need the interpreter lock because they touch Python
    // objects. Only the core search runs with the lock released.
    const py::array array = image_argument(image, "image");
    const RowOrderPixels pixels(array);
    // The view is built inside the released section, and it reads only C++ memory held by pixels.
    return value_or_raise(without_gil([&] { return matcher.match_image(pixels.view()); }));
}

std::vector<quillet::Match> match_topk(const quillet::Matcher& matcher, const py::object& image, const py::object& k) {
    const py::array array = image_argument(image, "image");
    // k is converted before any pixels are copied, so a bad k fails cheaply.
    const std::size_t count = size_argument(k, "k");
    const RowOrderPixels pixels(array);
    return value_or_raise(without_gil([&] { return matcher.match_image_topk(pixels.view(), count); }));
}

quillet::Matcher make_matcher(const CompiledTemplateHandle& self, const py::object& config) {
    // None picks a default MatchConfig. Any other value must be a MatchConfig instance.
    const auto given = config_argument<MatchConfig>(config, "config", "MatchConfig");
    if (given) check_or_raise(given->validate());
    // Copying the shared_ptr means the new Matcher shares the compiled assets instead of
    // recompiling them.
    return quillet::Matcher(self.compiled, given.value_or(MatchConfig{}));
}

CompiledTemplateHandle compile_rotated(const quillet::Template& self, const py::object& config) {
    // None means a default-constructed CompileConfig, which is validated like a supplied one.
    const CompileConfig settings = config_argument<CompileConfig>(config, "config", "CompileConfig").value_or(CompileConfig{});
    check_or_raise(settings.validate());
    // The requested max_levels is stored on the handle alongside the compiled result.
    return share(value_or_raise(without_gil([&] { return quillet::CompiledTemplate::compile_rotated(self, settings); })),
                 settings.max_levels);
}

CompiledTemplateHandle compile_unrotated(const quillet::Template& self, const py::object& max_levels) {
    // The level count is converted while the lock is still held, so the compile lambda captures
    // only a C++ value.
    const std::size_t levels = size_argument(max_levels, "max_levels");
    return share(value_or_raise(without_gil([&] { return quillet::CompiledTemplate::compile_unrotated(self, levels); })),
                 levels);
}

// The file system's encoding of a str path, as os.fsencode gives it, so that any name the
// operating system handed to Python reaches the loader unchanged.
std::string path_argument(const py::object& obj, const char* name) {
    const py::str text = text_argument(obj, name);
    // The str is encoded as os.fsencode does. If it cannot be encoded, the UnicodeEncodeError is
    // re-raised as a ValueError naming the parameter.
    auto encoded = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded) raise_pending_for(name);
    // The bytes object converts to std::string with its full length.
    return encoded;
}

quillet::Template template_from_file(const py::object& path) {
    // Only str is accepted here, so bytes and os.PathLike paths are refused with TypeError.
    const std::string file = path_argument(path, "path");
    // Any load failure, whatever its cause, surfaces here as RuntimeError with the core's message.
    const quillet::OwnedImage image = value_or_raise(without_gil([&] { return quillet::load_gray_image(file); }));
    return value_or_raise(quillet::Template::create(image.data(), image.width(), image.height()));
}

quillet::Match match_template(const py::object& image, const py::object& templ, const py::object& rotation,
                              const py::object& metric, const py::object& parallel) {
    // All five arguments are type-checked up front in parameter order, before any work is done.
    const py::array image_array = image_argument(image, "image");
    const py::array template_array = image_argument(templ, "template");
    const py::str rotation_text = text_argument(rotation, "rotation");
    const py::str metric_text = text_argument(metric, "metric");
    MatchConfig config;
    config.parallel = bool_argument(parallel, "parallel");

    // The template array is copied into a Template. The temporary RowOrderPixels is safe to use
    // because template_array stays alive.
    const quillet::Template tpl = template_from_pixels(RowOrderPixels(template_array));
    // The rotation word is parsed only after the template has been built. A bad word is therefore
    // reported after any template error.
    config.rotation = parse_rotation(rotation_text);
    const CompileConfig defaults;
    auto compiled = value_or_raise(without_gil([&] {
        // The rotation setting chooses the compile. Both branches use the default CompileConfig,
        // and the unrotated one takes only its max_levels.
        return config.rotation == quillet::RotationMode::Enabled ? quillet::CompiledTemplate::compile_rotated(tpl, defaults)
                                                                 : quillet::CompiledTemplate::compile_unrotated(tpl, defaults.max_levels);
    }));
    // The metric word is parsed after compiling, so match_template(img, tpl, metric="ncc") does
    // the whole compile before raising ValueError.
    config.metric = parse_metric(metric_text);
    // The compiled template is owned by this one matcher and is freed when the call returns.
    const quillet::Matcher matcher(std::make_shared<const quillet::CompiledTemplate>(std::move(compiled)), config);

    // The image pixels are prepared last, just before the search.
    const RowOrderPixels pixels(image_array);
    return value_or_raise(without_gil([&] { return matcher.match_image(pixels.view()); }));
}

py::tuple rotate(const py::object& image, const py::object& angle_deg, const py::object& fill_value) {
    const py::array array = image_argument(image, "image");
    // The angle and fill are converted in parameter order after the image check. For example,
    // fill_value=300 raises OverflowError.
    const float angle = f32_argument(angle_deg, "angle_deg");
    const std::uint8_t fill = u8_argument(fill_value, "fill_value");
    const RowOrderPixels pixels(array);
    quillet::RotatedImage rotated = without_gil([&] { return quillet::rotate_u8_bilinear_masked(pixels.view(), fill, angle); });
    // The rotated image and its mask share one shape, so both output arrays are built from the
    // same width and height.
    const std::size_t width = rotated.image.width(), height = rotated.image.height();
    py::array image_out = owned_array(rotated.image.data(), width, height, "failed to construct rotated image array");
    // The mask is moved into its array. Each array gets its own failure message in case its size
    // does not match the shape.
    py::array mask_out = owned_array(std::move(rotated.mask), width, height, "failed to construct rotation mask array");
    return py::make_tuple(std::move(image_out), std::move(mask_out));
}

// ---- Pickling ----------------------------------------------------------------------------
// Each class pickles as the arguments that build it and unpickles through the same conversions
// and checks as a caller's construction, so state from hostile bytes fails as those arguments
// would. A compiled template travels as its source template and settings and compiles again:
// the kernel trusts its plans, and none of them is taken from outside. The state also gives
// each class its equality and hash.

std::string state_shape(const py::handle& obj) {
    // This describes the shape of bad state for the error message, for example "a tuple of 3
    // items" or "list".
    if (PyTuple_Check(obj.ptr())) return "a tuple of " + std::to_string(PyTuple_GET_SIZE(obj.ptr())) + " items";
    return type_name(obj);
}

py::tuple state_items(const py::object& state, std::size_t count, const char* class_name) {
    // The state must be a tuple, subclasses included, of exactly the expected length. For example,
    // a 3-tuple given to Match raises "Match state must be a tuple of 4 items, not a tuple of 3
    // items".
    if (!PyTuple_Check(state.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(state.ptr())) != count) {
        raise_python(PyExc_TypeError, std::string(class_name) + " state must be a tuple of " + std::to_string(count) +
                                          " items, not " + state_shape(state));
    }
    return py::reinterpret_borrow<py::tuple>(state);
}

py::object match_state(const quillet::Match& m) {
    // Widening float to double is exact, so the values read back unchanged through f32_argument.
    return py::make_tuple(static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.angle_deg),
                          static_cast<double>(m.score));
}

quillet::Match match_from_state(const py::object& state) {
    const py::tuple s = state_items(state, 4, "Match");
    // The fields are read in the same order match_state writes them. Each one is converted under
    // its own name, so a bad item is reported as, for example, "argument 'score'".
    return {f32_argument(s[0], "x"), f32_argument(s[1], "y"), f32_argument(s[2], "angle_deg"), f32_argument(s[3], "score")};
}

py::object compile_config_state(const CompileConfig& c) {
    // The tuple follows the constructor's parameter order, so compile_config_from_state can pass
    // its items straight to make_compile_config.
    return py::make_tuple(c.max_levels, static_cast<double>(c.coarse_step_deg), static_cast<double>(c.min_step_deg),
                          static_cast<int>(c.fill_value), c.precompute_coarsest);
}

CompileConfig compile_config_from_state(const py::object& state) {
    const py::tuple s = state_items(state, 5, "CompileConfig");
    // Unpickling runs the same conversions and validation as a caller's construction.
    return make_compile_config(s[0], s[1], s[2], s[3], s[4]);
}

py::object match_config_state(const MatchConfig& c) {
    // The metric and rotation are stored as words, not enum values, so unpickling reuses the same
    // word parser.
    return py::make_tuple(metric_word(c.metric), rotation_word(c.rotation), c.parallel, c.max_image_levels, c.beam_width,
                          c.per_angle_topk, c.nms_radius, c.roi_radius, c.angle_half_range_steps,
                          static_cast<double>(c.min_var_i), static_cast<double>(c.min_score));
}

MatchConfig match_config_from_state(const py::object& state) {
    const py::tuple s = state_items(state, 11, "MatchConfig");
    // The eleven items are passed in constructor order through the same conversion and validation
    // path.
    return make_match_config(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10]);
}

py::object template_state(const quillet::Template& t) {
    // This state copies every pixel into a bytes object.
    const std::span<const std::uint8_t> pixels = t.view().data;
    return py::make_tuple(t.width(), t.height(), py::bytes(reinterpret_cast<const char*>(pixels.data()), pixels.size()));
}

quillet::Template template_from_state(const py::object& state) {
    const py::tuple s = state_items(state, 3, "Template");
    // Width and height are converted as sizes, so a negative or float value fails under its own
    // name.
    const std::size_t width = size_argument(s[0], "width");
    const std::size_t height = size_argument(s[1], "height");
    const py::object pixels = s[2];
    // Only bytes and its subclasses are accepted. A bytearray or memoryview is refused with
    // TypeError.
    if (!PyBytes_Check(pixels.ptr())) raise_wrong_type("pixels", "bytes", type_name(pixels));
    const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(pixels.ptr()));
    // The bytes are copied because Template takes ownership of a vector.
    std::vector<std::uint8_t> data(first, first + PyBytes_GET_SIZE(pixels.ptr()));
    // Whether the length fits width times height is decided by Template::create. Any rejection
    // surfaces as RuntimeError.
    return value_or_raise(quillet::Template::create(std::move(data), width, height));
}

// Level 0 of the pyramid is the source template; the settings are a CompileConfig for a
// rotated compile and max_levels for an unrotated one, as the two compile methods take them.
py::object compiled_template_state(const CompiledTemplateHandle& c) {
    // The first pyramid level is taken as the source template.
    const quillet::OwnedImage& source = c.compiled->levels().front();
    // The source pixels are copied into a standalone Template, so the state holds no reference
    // into the compiled object.
    quillet::Template tpl = value_or_raise(quillet::Template::create(source.data(), source.width(), source.height()));
    const quillet::CompiledTemplateRot* rotated = c.compiled->with_rotation();
    // The type of the second item records which compile was used. compile() gives (Template,
    // CompileConfig) and compile_no_rotation(3) gives (Template, 3).
    return py::make_tuple(std::move(tpl), rotated ? py::cast(rotated->config) : py::cast(c.max_levels));
}

CompiledTemplateHandle compiled_template_from_state(const py::object& state) {
    const py::tuple s = state_items(state, 2, "CompiledTemplate");
    const py::object source = s[0], settings = s[1];
    // The first item must be a bound Template; anything else raises TypeError naming "template".
    if (!py::isinstance<quillet::Template>(source)) raise_wrong_type("template", "Template", type_name(source));
    const auto& tpl = source.cast<const quillet::Template&>();
    // A CompileConfig selects a rotated compile. Any other value goes down the unrotated path,
    // where a str, for example, raises TypeError naming max_levels. Unpickling therefore costs a
    // full compile.
    return py::isinstance<CompileConfig>(settings) ? compile_rotated(tpl, settings) : compile_unrotated(tpl, settings);
}

// An instance made by __new__ alone, as a pickle's NEWOBJ without its state makes one, has no
// C++ value; on first use pybind11 would allocate one and hand the method uninitialised
// memory. Its allocator is replaced by this refusal, so such an instance raises TypeError
// wherever it is used. Constructors and pickled state build their values without it.
void* refuse_uninitialised(std::size_t) {
    // pybind11 translates py::type_error, so this refusal reaches Python as TypeError.
    throw py::type_error("object was created without its constructor or pickled state");
}

template <class T>
void refuse_uninitialised_instances() {
    // This must run after the class is registered, since only then does pybind11 hold type info
    // for T to patch.
    py::detail::get_type_info(typeid(T))->operator_new = &refuse_uninitialised;
}

// Pickling, equality and hash of a class, all from its state.
template <class T, class Class>
void def_state(Class& cls, py::object (*state)(const T&), T (*from_state)(const py::object&)) {
    // Unpickling builds its value through the pickle factory rather than this allocator, so
    // refusing plain allocation does not break it.
    refuse_uninitialised_instances<T>();
    cls.def(py::pickle(state, from_state))
        .def("__eq__",
             [state](const T& self, const py::object& other) -> py::object {
                 // Returning NotImplemented lets Python try the reflected comparison and then fall
                 // back to identity, so comparing with another type gives False instead of
                 // raising.
                 if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 // Two objects are equal when their states are equal. Two separate compiles of
                 // equal templates with equal settings therefore compare equal.
                 return py::bool_(state(self).equal(state(other.cast<const T&>())));
             })
        .def("__hash__", [state](const T& self) { return py::hash(state(self)); });
}

// ---- Docstrings --------------------------------------------------------------------------
// Each begins with a text-signature line so that inspect.signature works. Methods name their
// first parameter "self", not "$self": pybind11 functions carry a capsule as __self__, and
// inspect would then drop "$self" and, on bound methods, the next parameter as well.

constexpr const char* kMatchDoc = "Match result containing position, angle, and score.";

// This text must agree with the py::arg defaults given to the CompileConfig constructor, since
// inspect.signature reads it instead.
constexpr const char* kCompileConfigParams =
    "max_levels=6, coarse_step_deg=10.0, min_step_deg=0.5, fill_value=0, precompute_coarsest=True";

// This text must agree with the py::arg defaults given to the MatchConfig constructor.
constexpr const char* kMatchConfigParams =
    "metric=\"zncc\", rotation=\"disabled\", parallel=False, max_image_levels=6, beam_width=8, per_angle_topk=3, "
    "nms_radius=6, roi_radius=8, angle_half_range_steps=2, min_var_i=1e-8, min_score=...";

// Both config classes share this docstring.
constexpr const char* kValidateDoc = "validate(self)\n--\n\nValidate the configuration.";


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

// This docstring must start with the signature line, so that inspect sees the config parameter and
// its None default.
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

constexpr const char* kMatcherDoc = "Template matcher that performs coarse-to-fine search.";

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

// The signature line must agree with the defaults given when match_template is registered with the
// module.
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

// ---- Registration ------------------------------------------------------------------------

// A constructible class documents its signature twice: in the class docstring, and on
// __init__, which is where inspect.signature looks first.
std::string class_doc(const char* name, const char* params, const char* text) {
    // For example, class_doc("Template", "pixels", ...) gives "Template(pixels)\n--\n\nA grayscale
    // template for matching.".
    return std::string(name) + "(" + params + ")\n--\n\n" + text;
}

// For example, init_doc("pixels") gives "__init__(self, pixels)\n--\n\n".
std::string init_doc(const char* params) { return std::string("__init__(self, ") + params + ")\n--\n\n"; }

// A read-only attribute returning a widened float.
template <class T>
auto float_field(float T::*field) {
    // The member pointer is captured by value, and the stored float is returned widened to double,
    // which is exact.
    return [field](const T& self) { return static_cast<double>(self.*field); };
}

void register_match(py::module_& m) {
    // Match binds no constructor, so Python code gets instances only from matching or unpickling.
    py::class_<quillet::Match> cls(m, "Match", kMatchDoc);
    cls.def_property_readonly("x", float_field(&quillet::Match::x), "Top-left x coordinate of the template placement.")
        .def_property_readonly("y", float_field(&quillet::Match::y), "Top-left y coordinate of the template placement.")
        .def_property_readonly("angle_deg", float_field(&quillet::Match::angle_deg), "Rotation angle in degrees.")
        .def_property_readonly("score", float_field(&quillet::Match::score), "Match score (ZNCC in [-1, 1] or negative SSD).")
        .def("__repr__", &match_repr);
    // Pickling, equality and hashing come from the four widened floats.
    def_state(cls, &match_state, &match_from_state);
}

void register_compile_config(py::module_& m) {
    const std::string doc = class_doc("CompileConfig", kCompileConfigParams,
                                      "Configuration for compiling a template with rotation support.");
    py::class_<CompileConfig> cls(m, "CompileConfig", doc.c_str());
    // Every parameter arrives as a plain object and is converted by make_compile_config, so errors
    // carry this module's messages and parameter names.
    cls.def(py::init(&make_compile_config), py::arg("max_levels") = 6, py::arg("coarse_step_deg") = 10.0,
            py::arg("min_step_deg") = 0.5, py::arg("fill_value") = 0, py::arg("precompute_coarsest") = true,
            init_doc(kCompileConfigParams).c_str())
        .def_readonly("max_levels", &CompileConfig::max_levels, "Maximum pyramid levels to build.")
        .def_property_readonly("coarse_step_deg", float_field(&CompileConfig::coarse_step_deg),
                               "Coarse rotation step in degrees at level 0.")
        .def_property_readonly("min_step_deg", float_field(&CompileConfig::min_step_deg),
                               "Minimum rotation step in degrees across levels.")
        .def_property_readonly("fill_value", [](const CompileConfig& c) { return static_cast<int>(c.fill_value); },
                               "Fill value used for out-of-bounds rotations.")
        .def_readonly("precompute_coarsest", &CompileConfig::precompute_coarsest,
                      "Precompute all rotations for the coarsest level.")
        .def("validate", [](const CompileConfig& c) { check_or_raise(c.validate()); }, kValidateDoc)
        .def("__repr__", &compile_config_repr);
    def_state(cls, &compile_config_state, &compile_config_from_state);
}

void register_match_config(py::module_& m) {
    const std::string doc = class_doc("MatchConfig", kMatchConfigParams, "Configuration for the matching process.");
    py::class_<MatchConfig> cls(m, "MatchConfig", doc.c_str());
    // The defaults are Python values that pass through the same conversions as caller-supplied
    // arguments.
    cls.def(py::init(&make_match_config), py::arg("metric") = "zncc", py::arg("rotation") = "disabled",
            py::arg("parallel") = false, py::arg("max_image_levels") = 6, py::arg("beam_width") = 8,
            py::arg("per_angle_topk") = 3, py::arg("nms_radius") = 6, py::arg("roi_radius") = 8,
            py::arg("angle_half_range_steps") = 2, py::arg("min_var_i") = 1e-8,
            py::arg("min_score") = -std::numeric_limits<double>::infinity(), init_doc(kMatchConfigParams).c_str())
        .def_property_readonly("metric", [](const MatchConfig& c) { return metric_word(c.metric); },
                               "Matching metric (\"zncc\" or \"ssd\").")
        .def_property_readonly("rotation", [](const MatchConfig& c) { return rotation_word(c.rotation); },
                               "Rotation mode (\"enabled\" or \"disabled\").")
        .def_readonly("parallel", &MatchConfig::parallel, "Enable parallel execution.")
        .def_readonly("max_image_levels", &MatchConfig::max_image_levels, "Maximum image pyramid levels.")
        .def_readonly("beam_width", &MatchConfig::beam_width, "Candidates kept per level.")
        .def_readonly("per_angle_topk", &MatchConfig::per_angle_topk, "Top peaks per angle at the coarsest level.")
        .def_readonly("nms_radius", &MatchConfig::nms_radius, "Non-maximum suppression radius.")
        .def_readonly("roi_radius", &MatchConfig::roi_radius, "Refinement ROI radius.")
        .def_readonly("angle_half_range_steps", &MatchConfig::angle_half_range_steps, "Angle search half-range in steps.")
        .def_property_readonly("min_var_i", float_field(&MatchConfig::min_var_i), "Minimum image patch variance for ZNCC.")
        .def_property_readonly("min_score", float_field(&MatchConfig::min_score), "Minimum score threshold.")
        .def("validate", [](const MatchConfig& c) { check_or_raise(c.validate()); }, kValidateDoc)
        .def("__repr__", &match_config_repr);
    def_state(cls, &match_config_state, &match_config_from_state);
}

void register_template(py::module_& m) {
    const std::string doc = class_doc("Template", "pixels", "A grayscale template for matching.");
    py::class_<quillet::Template> cls(m, "Template", doc.c_str());
    cls.def(py::init([](const py::object& pixels) {
                // The pixels are checked as a 2-D uint8 array, then copied into row order before
                // the Template takes them.
                const py::array array = image_argument(pixels, "pixels");
                return template_from_pixels(RowOrderPixels(array));
            }),
            py::arg("pixels"), init_doc("pixels").c_str())
        .def_property_readonly("width", &quillet::Template::width, "Get template width.")
        .def_property_readonly("height", &quillet::Template::height, "Get template height.")
        .def("compile_no_rotation", &compile_unrotated, py::arg("max_levels") = 6, kCompileNoRotationDoc)
        .def("compile", &compile_rotated, py::arg("config") = py::none(), kCompileDoc)
        .def_static("from_file", &template_from_file, py::arg("path"), kFromFileDoc)
        .def("__repr__", [](const quillet::Template& t) {
            // The repr shows width before height, as in "Template(32x24)".
            return "Template(" + std::to_string(t.width()) + "x" + std::to_string(t.height()) + ")";
        });
    def_state(cls, &template_state, &template_from_state);
}

void register_compiled_template(py::module_& m) {
    // CompiledTemplate has no constructor; instances come only from the two compile methods or
    // from unpickling.
    py::class_<CompiledTemplateHandle> cls(m, "CompiledTemplate", kCompiledTemplateDoc);
    cls.def_readonly("num_levels", &CompiledTemplateHandle::num_levels, "Get the number of pyramid levels.")
        .def("matcher", &make_matcher, py::arg("config") = py::none(), kMatcherMethodDoc)
        .def("__repr__", [](const CompiledTemplateHandle& c) {
            return "CompiledTemplate(num_levels=" + std::to_string(c.num_levels) + ")";
        });
    def_state(cls, &compiled_template_state, &compiled_template_from_state);
}

void register_matcher(py::module_& m) {
    // Matcher gets no state, so it cannot be pickled and compares only by identity.
    py::class_<quillet::Matcher>(m, "Matcher", kMatcherDoc)
        .def("match_image", &match_image, py::arg("image"), kMatchImageDoc)
        .def("match_topk", &match_topk, py::arg("image"), py::arg("k"), kMatchTopkDoc)
        .def("__repr__", [](const quillet::Matcher&) { return "Matcher()"; });
    // Matcher is not passed through def_state, so the allocator refusal is applied to it directly.
    refuse_uninitialised_instances<quillet::Matcher>();
}

void register_module(py::module_& m) {
    // py::options restores the previous setting when it is destroyed, so signatures are disabled
    // only while this module registers.
    py::options options;
    options.disable_function_signatures();  // the docstrings carry their own signature lines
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
    // The version is exposed as a plain string attribute.
    m.attr("__version__") = "0.2.5";
}

// The single execution step; any failure makes the import fail.
int exec_module(PyObject* module) {
    // C++ exceptions must not cross the C-API boundary, so each kind is turned into a pending
    // Python error with a -1 return.
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        register_module(m);
        return 0;
    } catch (py::error_already_set& e) {
        // A Python error that was captured earlier is put back exactly as it was.
        e.restore();
    } catch (const py::builtin_exception& e) {
        // py::value_error, py::type_error and the like set their own Python type.
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // Any other C++ failure makes the import raise ImportError with its message.
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

// The module uses multi-phase initialisation with a single exec slot, and the {0, nullptr} entry
// ends the slot list.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

// A size of 0 means the module keeps no per-module state, so g_unknown_format-style globals are
// not needed here.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quillet", "Python module for quillet template matching.", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// The function name must be PyInit_ followed by the module name "_quillet". Python then runs the
// exec slot on the module it creates.
PyMODINIT_FUNC PyInit__quillet() { return PyModuleDef_Init(&module_def); }
