/*
 * Converts Python arguments into the values the library takes, and raises Python errors that name
 * the failing parameter. Scalar converters use CPython's number protocols (__index__, __float__)
 * and re-raise any pending error through raise_pending_for, prefixed with the argument's name.
 * Wrong types are refused through raise_wrong_type before any conversion is tried. An image
 * argument passes image_argument for shape and dtype, then RowOrderPixels for layout, which keeps
 * a row-ordered array alive behind its span. owned_array works the other way, handing a vector's
 * memory to a new NumPy array.
 */
#include "python/args.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

namespace quillet::python {

namespace {

// Re-raises the pending conversion error with its message prefixed by the parameter name, so
// the caller knows which argument failed. Its type is kept when it is one of the plain
// conversion types, else narrowed to the plain base (a UnicodeEncodeError becomes ValueError,
// whose constructor takes a bare message); any other error (MemoryError) passes unchanged.
[[noreturn]] void raise_pending_for(const char* name) {
    // Taking the pending error clears it from the interpreter, so the error raised next is the
    // only one set.
    py::error_already_set pending;
    for (PyObject* type : {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError}) {
        if (pending.matches(type)) {
            raise_python(type, std::string("argument '") + name + "': " + py::str(pending.value()).cast<std::string>());
        }
    }
    throw pending;
}

py::object index_argument(const py::object& obj, const char* name) {
    // PyNumber_Index accepts only objects with __index__, so 2.0 and "2" fail with TypeError while
    // True passes as 1. It returns a new reference, or null with an error set.
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) raise_pending_for(name);
    return index;
}

}  // namespace

std::string type_name(const py::handle& obj) { return Py_TYPE(obj.ptr())->tp_name; }

void raise_wrong_type(const char* name, const char* expected, const std::string& got) {
    raise_python(PyExc_TypeError, std::string("argument '") + name + "' must be " + expected + ", not " + got);
}

py::array image_argument(const py::object& obj, const char* name) {
    const auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(obj.ptr())) raise_wrong_type(name, "a 2-D uint8 numpy array", type_name(obj));
    auto array = py::reinterpret_borrow<py::array>(obj);
    const bool is_u8 = api.PyArray_EquivTypes_(array.dtype().ptr(), py::dtype::of<std::uint8_t>().ptr());
    if (array.ndim() != 2 || !is_u8) {
        const std::string got = "a " + std::to_string(array.ndim()) + "-D " + py::str(array.dtype()).cast<std::string>() + " array";
        raise_wrong_type(name, "a 2-D uint8 numpy array", got);
    }
    return array;
}

py::str text_argument(const py::object& obj, const char* name) {
    if (!PyUnicode_Check(obj.ptr())) raise_wrong_type(name, "str", type_name(obj));
    return py::reinterpret_borrow<py::str>(obj);
}

std::string path_argument(const py::object& obj, const char* name) {
    const py::str text = text_argument(obj, name);
    auto encoded = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded) raise_pending_for(name);
    return encoded;
}

FilePath file_path_argument(const py::object& obj, const char* name) {
    auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
    if (!path) raise_pending_for(name);
    if (PyBytes_Check(path.ptr())) return {path, path.cast<std::string>()};
    return {path, path_argument(path, name)};
}

std::size_t size_argument(const py::object& obj, const char* name) {
    const py::object index = index_argument(obj, name);
    // PyLong_AsSize_t raises OverflowError for negatives and for values above SIZE_MAX and then
    // returns -1. That is also a valid maximum, hence the PyErr_Occurred test.
    const std::size_t value = PyLong_AsSize_t(index.ptr());
    if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) raise_pending_for(name);
    return value;
}

bool Arg<bool>::convert(const py::object& obj, const char* name) {
    // Only True and False pass; 1, 0 and None are refused rather than read by their truth value.
    if (!PyBool_Check(obj.ptr())) raise_wrong_type(name, "bool", type_name(obj));
    return obj.ptr() == Py_True;
}

float Arg<float>::convert(const py::object& obj, const char* name) {
    // PyFloat_AsDouble also takes ints and objects with __float__ or __index__. -1.0 is a valid
    // result, so only a set error marks a failure.
    const double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) raise_pending_for(name);
    return static_cast<float>(value);
}

std::string Arg<float>::signature_text(float value) {
    if (!std::isfinite(value)) return "...";
    char buffer[64];
    // to_chars without a format writes the shortest text that reads back: 10.0f as "10", 1e-8f as
    // "1e-08". A text with neither '.' nor an exponent gets ".0", so it reads as a Python float.
    const std::string text(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    const auto e = text.find('e');
    if (e == std::string::npos) return text.find('.') == std::string::npos ? text + ".0" : text;
    // 1e-08 as Python's literal 1e-8
    std::string exponent = text.substr(e + 1);
    // Leading exponent zeros after any sign are stripped down to one digit, then a '+' is dropped:
    // "-08" becomes "-8", "+30" becomes "30".
    const std::size_t sign = (exponent[0] == '-' || exponent[0] == '+') ? 1 : 0;
    while (exponent.size() > sign + 1 && exponent[sign] == '0') exponent.erase(sign, 1);
    if (exponent[0] == '+') exponent.erase(0, 1);
    return text.substr(0, e + 1) + exponent;
}

std::string Arg<float>::repr_text(float value) {
    char buffer[64];
    // Fixed format with no precision gives the shortest fixed text that reads back: 10.0f as "10",
    // 1e-8f as "0.00000001".
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr);
}

std::uint8_t Arg<std::uint8_t>::convert(const py::object& obj, const char* name) {
    const py::object index = index_argument(obj, name);
    int overflow = 0;
    // The overflow flag reports ints beyond long long without raising. So 2**70 and -2**70 reach
    // the range check and get the same 0..255 message as 256 or -1.
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) raise_pending_for(name);
    if (overflow != 0 || value < 0 || value > 255) {
        raise_python(PyExc_OverflowError, std::string("argument '") + name + "': value must be in 0..255");
    }
    return static_cast<std::uint8_t>(value);
}

RowOrderPixels::RowOrderPixels(const py::array& array)
    : width_(static_cast<std::size_t>(array.shape(1))), height_(static_cast<std::size_t>(array.shape(0))) {
    // An empty array keeps an empty span and no array reference; view() then raises for the zero
    // dimension.
    if (array.size() == 0) return;
    const int flags = array.flags();
    const bool aligned = (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
    const bool c_order = (flags & py::array::c_style) != 0;
    const bool f_order = (flags & py::array::f_style) != 0;
    // A strided slice such as a[:, ::2] is neither C nor Fortran ordered, so it is refused rather
    // than read.
    if (!aligned || !(c_order || f_order) || array.data() == nullptr) {
        throw py::type_error("The given array is not contiguous or is misaligned.");
    }
    // An array that is both C and Fortran ordered (one row or one column) is read in place. For a
    // Fortran one, ensure makes the copy, and it returns null with an error set if that fails.
    row_order_ = c_order ? array : py::array_t<std::uint8_t, py::array::c_style>::ensure(array);
    if (!row_order_) throw py::error_already_set();
    bytes_ = {static_cast<const std::uint8_t*>(row_order_.data()), width_ * height_};
}

py::array owned_array(std::vector<std::uint8_t> pixels, std::size_t width, std::size_t height, const char* failure) {
    if (pixels.size() != width * height) throw py::value_error(failure);
    // The data pointer is taken from the holder, which owns the moved vector. The unique_ptr keeps
    // ownership until the capsule exists, so a failing capsule still frees the vector. After
    // release, the capsule's destructor deletes it.
    auto holder = std::make_unique<std::vector<std::uint8_t>>(std::move(pixels));
    const std::uint8_t* data = holder->data();
    py::capsule base(holder.get(), [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    holder.release();
    // Given a base object, the array views data in place, and the capsule keeps those bytes alive
    // for as long as the array needs them.
    return py::array_t<std::uint8_t>({height, width}, data, base);
}

}  // namespace quillet::python
