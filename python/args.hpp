// Argument conversion for the extension modules. Parameters arrive as plain objects and are
// converted in parameter order, so the first failing parameter is the one reported, by name.
// Arg<T> converts one setting's type both ways; the configuration tables and the classes'
// constructors use the same converters.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/image/image.hpp"
#include "core/kernel/score.hpp"
#include "core/search/records.hpp"
#include "python/errors.hpp"

namespace quillet::python {

namespace py = pybind11;

std::string type_name(const py::handle& obj);
[[noreturn]] void raise_wrong_type(const char* name, const char* expected, const std::string& got);

// A two-dimensional uint8 NumPy array (or subclass); the returned reference keeps it alive
// for the call.
py::array image_argument(const py::object& obj, const char* name);
py::str text_argument(const py::object& obj, const char* name);
// A str path in the file system's encoding, as os.fsencode gives it, so that any name the
// operating system handed to Python reaches the loader unchanged.
std::string path_argument(const py::object& obj, const char* name);

// A path as os.fspath gives it (a str, bytes, or an os.PathLike's either), kept to name the
// file in errors, and the bytes the operating system is handed: a str's as path_argument
// encodes them, bytes as they are.
struct FilePath {
    py::object name;
    std::string bytes;
};
FilePath file_path_argument(const py::object& obj, const char* name);
std::size_t size_argument(const py::object& obj, const char* name);

// An instance of the bound class T, or None for its default.
template <class T>
std::optional<T> config_argument(const py::object& obj, const char* name, const char* class_name) {
    if (obj.is_none()) return std::nullopt;
    if (!py::isinstance<T>(obj)) raise_wrong_type(name, (std::string(class_name) + " or None").c_str(), type_name(obj));
    return obj.cast<T>();
}

// The pixels of an image array in row order: a C-ordered array is read in place, a
// Fortran-ordered one through NumPy's own C-ordered copy.
class RowOrderPixels {
public:
    explicit RowOrderPixels(const py::array& array);
    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    // A view with stride = width; an empty array fails here with its zero dimension, so take
    // it while holding the interpreter lock.
    ImageView view() const { return value_or_raise(ImageView::create(bytes_, width_, height_, width_)); }

private:
    std::size_t width_;
    std::size_t height_;
    py::array row_order_;  // keeps the pixels alive
    std::span<const std::uint8_t> bytes_;
};

// A new writeable C-ordered (height, width) uint8 array that owns `pixels`.
py::array owned_array(std::vector<std::uint8_t> pixels, std::size_t width, std::size_t height, const char* failure);

// The value of one setting's type, converted from Python in two steps (so that every
// argument's type is checked before any word is parsed), back to Python, and written out for
// a text signature (Python's spelling) and for a repr (the library's spelling).
template <class T>
struct Arg;

template <>
struct Arg<bool> {
    using Raw = bool;
    static Raw convert(const py::object& obj, const char* name);
    static bool finish(Raw raw) { return raw; }
    static py::object to_python(bool value) { return py::bool_(value); }
    static std::string signature_text(bool value) { return value ? "True" : "False"; }
    static std::string repr_text(bool value) { return value ? "true" : "false"; }
};

template <>
struct Arg<std::size_t> {
    using Raw = std::size_t;
    static Raw convert(const py::object& obj, const char* name) { return size_argument(obj, name); }
    static std::size_t finish(Raw raw) { return raw; }
    static py::object to_python(std::size_t value) { return py::int_(value); }
    static std::string signature_text(std::size_t value) { return std::to_string(value); }
    static std::string repr_text(std::size_t value) { return std::to_string(value); }
};

// Any real number, rounded to the nearest 32-bit float (too large becomes infinity).
template <>
struct Arg<float> {
    using Raw = float;
    static Raw convert(const py::object& obj, const char* name);
    static float finish(Raw raw) { return raw; }
    static py::object to_python(float value) { return py::float_(static_cast<double>(value)); }
    // Shortest digits that read back as the same float, as Python writes a literal (10.0,
    // 1e-8); a non-finite default shows as "...".
    static std::string signature_text(float value);
    // Shortest digits that read back as the same float, never with an exponent (10.0 is "10").
    static std::string repr_text(float value);
};

template <>
struct Arg<std::uint8_t> {
    using Raw = std::uint8_t;
    static Raw convert(const py::object& obj, const char* name);
    static std::uint8_t finish(Raw raw) { return raw; }
    static py::object to_python(std::uint8_t value) { return py::int_(value); }
    static std::string signature_text(std::uint8_t value) { return std::to_string(value); }
    static std::string repr_text(std::uint8_t value) { return std::to_string(value); }
};

// The words of a closed set of values, and the refusal of any other word.
template <class Enum>
struct Words;

template <>
struct Words<Metric> {
    static constexpr auto kList = [] {
        std::array<std::pair<const char*, Metric>, std::size(kMetrics)> words{};
        for (std::size_t i = 0; i < words.size(); ++i) words[i] = {kMetrics[i].name, kMetrics[i].metric};
        return words;
    }();
    static constexpr const char* kRefusal = "metric must be 'zncc' or 'ssd'";
};

template <>
struct Words<RotationMode> {
    static constexpr std::pair<const char*, RotationMode> kList[] = {{"enabled", RotationMode::Enabled},
                                                                     {"disabled", RotationMode::Disabled}};
    static constexpr const char* kRefusal = "rotation must be 'enabled' or 'disabled'";
};

// A word of a closed set, given as a str and matched after Python's str.lower() on the whole
// text, nothing trimmed.
template <class Enum>
struct WordArg {
    using Raw = py::str;
    static Raw convert(const py::object& obj, const char* name) { return text_argument(obj, name); }

    static Enum finish(const Raw& text) {
        const py::str lowered = text.attr("lower")();
        for (const auto& [word, value] : Words<Enum>::kList) {
            if (lowered.equal(py::str(word))) return value;
        }
        throw py::value_error(Words<Enum>::kRefusal);
    }

    static py::tuple choices() {
        py::list words;
        for (const auto& entry : Words<Enum>::kList) words.append(entry.first);
        return py::tuple(words);
    }

    static const char* word(Enum value) {
        for (const auto& [word, v] : Words<Enum>::kList) {
            if (v == value) return word;
        }
        fatal("every value has a word");
    }

    static py::object to_python(Enum value) { return py::str(word(value)); }
    static std::string signature_text(Enum value) { return std::string("\"") + word(value) + "\""; }
    static std::string repr_text(Enum value) { return std::string("'") + word(value) + "'"; }
};

template <>
struct Arg<Metric> : WordArg<Metric> {};
template <>
struct Arg<RotationMode> : WordArg<RotationMode> {};

}  // namespace quillet::python
