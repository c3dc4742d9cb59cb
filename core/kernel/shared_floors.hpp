// What the threads of one parallel scan tell each other: each target's k-th best so far and,
// with peaks across targets, their k_across-th best and their best. Any thread's k-th best
// bounds the k-th best of all from below, so every thread may pass over placements below the
// highest of them: a thread starting on fresh rows need not score every placement until its
// own lists fill.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "core/kernel/score.hpp"

namespace quillet {

class SharedFloors {
public:
    explicit SharedFloors(std::size_t targets) : slots_(targets + 2) {}
    float target(std::size_t t) const { return get(t); }
    float across() const { return get(slots_.size() - 2); }
    float across_best() const { return get(slots_.size() - 1); }
    void publish(std::size_t t, float target_floor, float across_floor, float across_best) {
        raise(t, target_floor);
        raise(slots_.size() - 2, across_floor);
        raise(slots_.size() - 1, across_best);
    }

private:
    // Apart, so that threads raising different targets' floors do not share a cache line.
    struct alignas(64) Slot {
        std::atomic<float> value{kNoScore};
    };
    float get(std::size_t i) const { return slots_[i].value.load(std::memory_order_relaxed); }
    void raise(std::size_t i, float v) {
        std::atomic<float>& a = slots_[i].value;
        for (float now = a.load(std::memory_order_relaxed); v > now && !a.compare_exchange_weak(now, v, std::memory_order_relaxed);) {
        }
    }
    std::vector<Slot> slots_;
};

}  // namespace quillet
