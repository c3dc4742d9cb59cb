#include "core/util/interrupt.hpp"

#include <atomic>
#include <cstdint>

namespace quillet::interrupt {

namespace {

// The stop request (bit 0) and the number of open scopes (the bits above) in one word, so
// that the last scope's end clears the request in the same step that closes it: with two
// words, a scope opened in between could have its own request cleared and run on unstopped.
constexpr std::uint64_t kStop = 1;
constexpr std::uint64_t kOneScope = 2;
std::atomic<std::uint64_t> g_state{0};

thread_local Scope* t_scope = nullptr;

constexpr auto kPollInterval = std::chrono::milliseconds(50);

bool stop_requested() { return (g_state.load(std::memory_order_relaxed) & kStop) != 0; }

}  // namespace

bool interrupted() {
    if (stop_requested()) return true;
    if (Scope* s = t_scope) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= s->next_poll_) {
            s->next_poll_ = now + kPollInterval;
            if (s->check_()) g_state.fetch_or(kStop, std::memory_order_relaxed);
        }
    }
    return stop_requested();
}

Scope::Scope(std::function<bool()> check)
    : check_(std::move(check)), next_poll_(std::chrono::steady_clock::now() + kPollInterval), outer_(t_scope) {
    g_state.fetch_add(kOneScope, std::memory_order_relaxed);
    t_scope = this;
}

Scope::~Scope() {
    t_scope = outer_;
    // The last scope to end clears a request, so the next call starts afresh.
    std::uint64_t state = g_state.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    do {
        next = state - kOneScope;
        if (next < kOneScope) next = 0;
    } while (!g_state.compare_exchange_weak(state, next, std::memory_order_relaxed));
}

}  // namespace quillet::interrupt
