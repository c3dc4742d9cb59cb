// Compiled with -mavx2 and called only on CPUs that have it (window_sums_row).
#include <immintrin.h>

#include "core/kernel/window_sums_lanes.hpp"

namespace quillet {

namespace {

// Eight placements per AVX2 vector.
struct Avx2Lanes {
    using V = __m256i;
    static constexpr std::size_t width = 8;
    static V zero() { return _mm256_setzero_si256(); }
    static V load(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static V set1(std::int32_t v) { return _mm256_set1_epi32(v); }
    static V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    static void store(std::uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
};

}  // namespace

void simd::window_sums_row_avx2(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out) {
    window_sums_lanes<Avx2Lanes>(rows, plan, count, out);
}

}  // namespace quillet
