// Stopping long calls on request. Loops that can run long (placement rows of a scan, rotation
// builds of a compile) ask interrupted() between steps; once it is true the call returns
// err::Interrupted. A caller that can be interrupted (the Python binding, for Ctrl-C) installs
// a check for the duration of a call: the installing thread runs it at most every 50 ms from
// inside those loops, and a true answer stops every thread of every call until the last scope
// ends. Scopes nest on a thread; the innermost one's check is polled.
#pragma once

#include <chrono>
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

private:
    friend bool interrupted();

    std::function<bool()> check_;
    std::chrono::steady_clock::time_point next_poll_;
    Scope* outer_;  // the thread's enclosing scope, polled again once this one ends
};

}  // namespace quillet::interrupt
