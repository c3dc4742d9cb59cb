#include "core/kernel/window_sums.hpp"

#include <emmintrin.h>

#include "core/kernel/window_sums_lanes.hpp"

namespace quillet {

namespace {

// Four placements per SSE2 vector: the x86-64 baseline.
struct Sse2Lanes {
    using V = __m128i;
    static constexpr std::size_t width = 4;
    static V zero() { return _mm_setzero_si128(); }
    static V load(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static V set1(std::int32_t v) { return _mm_set1_epi32(v); }
    static V madd(V a, V b) { return _mm_madd_epi16(a, b); }
    static V add(V a, V b) { return _mm_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi32(a, b); }
    static void store(std::uint32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
};

}  // namespace

void simd::window_sums_row_sse2(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out) {
    window_sums_lanes<Sse2Lanes>(rows, plan, count, out);
}

WindowSumsRow window_sums_row() {
    static const WindowSumsRow chosen = __builtin_cpu_supports("avx2") ? simd::window_sums_row_avx2 : simd::window_sums_row_sse2;
    return chosen;
}

}  // namespace quillet
