/*
 * Baseline SSE2 entry points of the window-sums kernel, four placements per vector, and a one-time
 * choice between them and the AVX2 ones.
 */
#include "core/kernel/window_sums.hpp"

#include "core/kernel/window_sums_lanes.hpp"

namespace quillet {

void simd::window_sums_row_sse2(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out) {
    window_sums_lanes<Lanes4>(rows, plan, count, out);
}

// Row by row: the baseline's lanes gain nothing from placements side by side in a block.
void simd::window_sums_block_sse2(const PreparedRow* rows, PlanSpans plan, std::size_t count, std::size_t height, WindowSums* out) {
    for (std::size_t r = 0; r < height; ++r) window_sums_lanes<Lanes4>(rows + r, plan, count, out + r * count);
}

WindowSumsRow window_sums_row() {
    // The static is initialized once, thread-safely, so the CPU test runs on the first call only
    // and every later call returns the same pointer.
    static const WindowSumsRow chosen = __builtin_cpu_supports("avx2") ? simd::window_sums_row_avx2 : simd::window_sums_row_sse2;
    return chosen;
}

WindowSumsBlock window_sums_block() {
    static const WindowSumsBlock chosen =
        __builtin_cpu_supports("avx2") ? simd::window_sums_block_avx2 : simd::window_sums_block_sse2;
    return chosen;
}

}  // namespace quillet
