// Running core work from the extension modules: with the interpreter lock released, so other
// Python threads go on, and stoppable by Ctrl-C.
#pragma once

#include <pybind11/pybind11.h>

#include "core/util/interrupt.hpp"

namespace quillet::python {

inline bool python_signal_raised() {
    pybind11::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

// Runs `work`, which must not touch Python objects, without the interpreter lock. Meanwhile
// the core asks, about every 50 ms, whether a signal (Ctrl-C) arrived; Python's handler then
// runs, and the exception it raises (KeyboardInterrupt) ends the call once the core has stopped.
template <class Work>
auto without_gil(Work&& work) {
    auto result = [&] {
        pybind11::gil_scoped_release release;
        const interrupt::Scope scope(python_signal_raised);
        return work();
    }();
    if (PyErr_Occurred()) throw pybind11::error_already_set();
    return result;
}

}  // namespace quillet::python
