/*
 * Raises core errors as one shared Python exception type, with the kind's Python-spelled name
 * attached as `kind`. register_error_type creates that type, or adopt_error_type takes it from
 * another module. Both store it in g_error_type, which raise_error reads, so one of them must run
 * before any error is raised. raise_python sets any other Python exception type with a message and
 * throws.
 */
#include "python/errors.hpp"

#include <type_traits>
#include <variant>

namespace quillet::python {

namespace py = pybind11;

namespace {

// The kind's name on the exception: the error type's name in Python's spelling.
template <class Kind>
constexpr const char* kKindName = nullptr;
// Each core error kind needs a name here; the static_assert in kind_name refuses to build if any
// kind held by QuilletError::kind lacks one.
template <> constexpr const char* kKindName<err::InvalidDimensions> = "invalid_dimensions";
template <> constexpr const char* kKindName<err::InvalidStride> = "invalid_stride";
template <> constexpr const char* kKindName<err::BufferTooSmall> = "buffer_too_small";
template <> constexpr const char* kKindName<err::RoiOutOfBounds> = "roi_out_of_bounds";
template <> constexpr const char* kKindName<err::DegenerateTemplate> = "degenerate_template";
template <> constexpr const char* kKindName<err::InvalidAngleGrid> = "invalid_angle_grid";
template <> constexpr const char* kKindName<err::IndexOutOfBounds> = "index_out_of_bounds";
template <> constexpr const char* kKindName<err::NoCandidates> = "no_candidates";
template <> constexpr const char* kKindName<err::RotationUnavailable> = "rotation_unavailable";
template <> constexpr const char* kKindName<err::ImageIo> = "image_io";
template <> constexpr const char* kKindName<err::InvalidConfig> = "invalid_config";
template <> constexpr const char* kKindName<err::Interrupted> = "interrupted";
template <> constexpr const char* kKindName<err::TimedOut> = "timed_out";
template <> constexpr const char* kKindName<err::SparseMask> = "sparse_mask";
template <> constexpr const char* kKindName<err::InvalidRequest> = "invalid_request";

// std::visit picks the alternative the error holds. For example, an error holding
// err::NoCandidates yields "no_candidates".
const char* kind_name(const QuilletError& error) {
    return std::visit(
        [](const auto& kind) {
            constexpr const char* name = kKindName<std::decay_t<decltype(kind)>>;
            static_assert(name != nullptr, "every error kind has a name");
            return name;
        },
        error.kind);
}

// Owned by the module, which outlives every call that can raise it.
PyObject* g_error_type = nullptr;

}  // namespace

void register_error_type(py::module_& module) {
    // A subclass of RuntimeError, so handlers that catch RuntimeError still catch every library
    // error.
    g_error_type = PyErr_NewExceptionWithDoc("_quillet._Error", "A library error; `kind` names it.", PyExc_RuntimeError, nullptr);
    if (g_error_type == nullptr) throw py::error_already_set();
    module.add_object("_Error", py::handle(g_error_type));
}

// Takes its own reference, so the pointer stays valid while this module uses it, whatever later
// happens to the other module's attribute.
void adopt_error_type(py::handle type) { g_error_type = type.inc_ref().ptr(); }

void raise_error(const QuilletError& error) {
    // The exception is built by calling the type with the message, and kind is set on it before it
    // becomes the active error. error_already_set then carries that exception through pybind11
    // back to the caller.
    py::object exception = py::reinterpret_borrow<py::object>(g_error_type)(error.message());
    exception.attr("kind") = kind_name(error);
    PyErr_SetObject(g_error_type, exception.ptr());
    throw py::error_already_set();
}

// For built-in Python exception types rather than _Error. PyErr_SetString copies the text, so the
// string may die after the throw.
void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

}  // namespace quillet::python
