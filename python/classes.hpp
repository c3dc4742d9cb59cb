// The extension's classes: each pickles as the arguments that build it and unpickles through
// the same conversions and checks as a caller's construction, so state from hostile bytes
// fails as those arguments would. The state also gives each class its equality and hash.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/template/template.hpp"
#include "python/args.hpp"

namespace quillet::python {

// An instance made by __new__ alone, as a pickle's NEWOBJ without its state makes one, has no
// C++ value; on first use pybind11 would allocate one and hand the method uninitialised
// memory. Its allocator is replaced by this refusal, so such an instance raises TypeError
// wherever it is used. Constructors and pickled state build their values without it.
void* refuse_uninitialised(std::size_t);

template <class T>
void refuse_uninitialised_instances() {
    py::detail::get_type_info(typeid(T))->operator_new = &refuse_uninitialised;
}

// The state tuple of `count` items, or TypeError naming what came instead.
py::tuple state_items(const py::object& state, std::size_t count, const char* class_name);

// Pickling, equality and hash of a class, all from its state.
template <class T, class Class, class State, class FromState>
void def_state(Class& cls, State state, FromState from_state) {
    refuse_uninitialised_instances<T>();
    cls.def(py::pickle(state, from_state))
        .def("__eq__",
             [state](const T& self, const py::object& other) -> py::object {
                 if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(state(self).equal(state(other.cast<const T&>())));
             })
        .def("__hash__", [state](const T& self) { return py::hash(state(self)); });
}

// A constructible class documents its signature twice: in the class docstring, and on
// __init__, which is where inspect.signature looks first. Methods name their first parameter
// "self", not "$self": pybind11 functions carry a capsule as __self__, and inspect would then
// drop "$self" and, on bound methods, the next parameter as well.
std::string class_doc(const std::string& name, const std::string& params, const char* text);
std::string init_doc(const std::string& params);

// A template copied from an image argument's pixels.
Template template_from_pixels(const RowOrderPixels& pixels);

void register_match(py::module_& m);
void register_template(py::module_& m);
void register_compiled_template(py::module_& m);
void register_matcher(py::module_& m);

}  // namespace quillet::python
