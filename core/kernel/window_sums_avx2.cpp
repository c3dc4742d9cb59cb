// Compiled with -mavx2 and called only on CPUs that have it (window_sums_row).
#include "core/kernel/window_sums_lanes.hpp"

namespace quillet {

void simd::window_sums_row_avx2(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out) {
    window_sums_lanes<Lanes8, Lanes4>(rows, plan, count, out);
}

}  // namespace quillet
