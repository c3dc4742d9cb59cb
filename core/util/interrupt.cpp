#include "core/util/interrupt.hpp"

#include <atomic>
#include <chrono>

namespace quillet::interrupt {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_scopes{0};

struct Poller {
    std::function<bool()> check;
    std::chrono::steady_clock::time_point next{};
};
thread_local Poller* t_poller = nullptr;

constexpr auto kPollInterval = std::chrono::milliseconds(50);

}  // namespace

bool interrupted() {
    if (g_stop.load(std::memory_order_relaxed)) return true;
    if (Poller* p = t_poller) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= p->next) {
            p->next = now + kPollInterval;
            if (p->check()) g_stop.store(true, std::memory_order_relaxed);
        }
    }
    return g_stop.load(std::memory_order_relaxed);
}

Scope::Scope(std::function<bool()> check) {
    g_scopes.fetch_add(1, std::memory_order_relaxed);
    t_poller = new Poller{std::move(check), std::chrono::steady_clock::now() + kPollInterval};
}

Scope::~Scope() {
    delete t_poller;
    t_poller = nullptr;
    // The last scope to end clears a request, so the next call starts afresh.
    if (g_scopes.fetch_sub(1, std::memory_order_relaxed) == 1) g_stop.store(false, std::memory_order_relaxed);
}

}  // namespace quillet::interrupt
