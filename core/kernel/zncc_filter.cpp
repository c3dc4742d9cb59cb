/*
 * Scalar fallback of the ZNCC floor filter, and the once-made choice between it and the AVX2
 * version.
 */
#include "core/kernel/zncc_filter.hpp"

namespace quillet {

std::size_t simd::zncc_filter_row_scalar(const WindowSums* sums, std::size_t count, const ZnccFloor& f, std::uint32_t* kept) {
    std::size_t n = 0;
    // Kept indices ascend, and kept needs room for as many as count.
    for (std::size_t i = 0; i < count; ++i)
        if (zncc_may_reach(sums[i], f)) kept[n++] = static_cast<std::uint32_t>(i);
    return n;
}

ZnccFilterRow zncc_filter_row() {
    static const ZnccFilterRow chosen = __builtin_cpu_supports("avx2") ? simd::zncc_filter_row_avx2 : simd::zncc_filter_row_scalar;
    return chosen;
}

}  // namespace quillet
