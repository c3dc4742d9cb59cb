#include "core/kernel/window_sums.hpp"

#include "core/kernel/window_sums_lanes.hpp"

namespace quillet {

void simd::window_sums_row_sse2(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out) {
    window_sums_lanes<Lanes4>(rows, plan, count, out);
}

WindowSumsRow window_sums_row() {
    static const WindowSumsRow chosen = __builtin_cpu_supports("avx2") ? simd::window_sums_row_avx2 : simd::window_sums_row_sse2;
    return chosen;
}

}  // namespace quillet
