// Compiled with -mavx2 and called only on CPUs that have it (zncc_filter_row).
#include <immintrin.h>

#include "core/kernel/zncc_filter.hpp"

namespace quillet {

namespace {

// Whole numbers below 2^52 as doubles, exactly: their bits under the exponent of 2^52.
__m256d as_doubles(__m256i v) {
    const __m256i two52 = _mm256_set1_epi64x(0x4330000000000000);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, two52)), _mm256_castsi256_pd(two52));
}

}  // namespace

// The tests of zncc_may_reach on four placements at once, each operation as it rounds there
// (no fused multiply-adds), so that both keep the same placements.
std::size_t simd::zncc_filter_row_avx2(const WindowSums* s, std::size_t count, const ZnccFloor& f, std::uint32_t* kept) {
    const __m256d n = _mm256_set1_pd(f.n), sum_t = _mm256_set1_pd(f.sum_t), var_t = _mm256_set1_pd(f.var_t);
    const __m256d floor_sq = _mm256_set1_pd(f.floor_sq), zero = _mm256_setzero_pd();
    std::size_t found = 0, i = 0;
    for (; i + 4 <= count; i += 4) {
        // Four placements' sums are three vectors: sv0 svv0 stv0 sv1 | svv1 stv1 sv2 svv2 | stv2 sv3 svv3 stv3.
        const auto* q = reinterpret_cast<const __m256i*>(s + i);
        const __m256i a = _mm256_loadu_si256(q), b3 = _mm256_loadu_si256(q + 1), c3 = _mm256_loadu_si256(q + 2);
        const __m256d sv = as_doubles(_mm256_permute4x64_epi64(_mm256_blend_epi32(_mm256_blend_epi32(a, b3, 0x30), c3, 0x0c), 0x6c));
        const __m256d svv = as_doubles(_mm256_permute4x64_epi64(_mm256_blend_epi32(_mm256_blend_epi32(a, b3, 0xc3), c3, 0x30), 0xb1));
        const __m256d stv = as_doubles(_mm256_permute4x64_epi64(_mm256_blend_epi32(_mm256_blend_epi32(a, b3, 0x0c), c3, 0xc3), 0xc6));
        const __m256d c = _mm256_sub_pd(_mm256_mul_pd(n, stv), _mm256_mul_pd(sum_t, sv));
        const __m256d b = _mm256_sub_pd(_mm256_mul_pd(n, svv), _mm256_mul_pd(sv, sv));
        const __m256d reach = _mm256_cmp_pd(_mm256_mul_pd(c, c), _mm256_mul_pd(floor_sq, _mm256_mul_pd(var_t, b)), _CMP_GE_OQ);
        const __m256d keep = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(c, zero, _CMP_GT_OQ), _mm256_cmp_pd(b, zero, _CMP_NEQ_OQ)), reach);
        for (int bits = _mm256_movemask_pd(keep); bits != 0; bits &= bits - 1)
            kept[found++] = static_cast<std::uint32_t>(i + __builtin_ctz(static_cast<unsigned>(bits)));
    }
    for (; i < count; ++i)
        if (zncc_may_reach(s[i], f)) kept[found++] = static_cast<std::uint32_t>(i);
    return found;
}

}  // namespace quillet
