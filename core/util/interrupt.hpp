// Stopping long calls on request. Loops that can run long (placement rows of a scan, rotation
// builds of a compile) ask interrupted() between steps; once it is true the call returns
// err::Interrupted. A caller that can be interrupted (the Python binding, for Ctrl-C) installs
// a check for the duration of a call: the installing thread runs it at most every 50 ms from
// inside those loops, and a true answer stops every thread of every call until the scope ends.
#pragma once

#include <functional>

namespace quillet::interrupt {

// True once a stop was requested; may run the installed check on the installing thread.
bool interrupted();

class Scope {
public:
    explicit Scope(std::function<bool()> check);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace quillet::interrupt
