// The library's errors as Python exceptions. Every error of the core raises `_quillet._Error`,
// a RuntimeError with the error's fixed display text, whose `kind` attribute names the error's
// kind ("no_candidates", "invalid_config", ...): callers that catch RuntimeError by its text
// are unaffected, and the quillet package chooses its own exceptions by the kind.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/util/error.hpp"

namespace quillet::python {

// Creates `_Error` in `module`; called once, before anything can raise it.
void register_error_type(pybind11::module_& module);
// Raises `type` (the _Error of the module that registered it) from this module as well.
void adopt_error_type(pybind11::handle type);

[[noreturn]] void raise_error(const QuilletError& error);
[[noreturn]] void raise_python(PyObject* type, const std::string& message);

template <class T>
T value_or_raise(Result<T> result) {
    if (!result) raise_error(result.error());
    return std::move(*result);
}

inline void check_or_raise(const Status& status) {
    if (!status) raise_error(status.error());
}

}  // namespace quillet::python
