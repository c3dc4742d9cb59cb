#include "core/kernel/prepare_row.hpp"

#include <algorithm>

#include <emmintrin.h>

namespace quillet {

namespace {

// s[i + 1] = v[0] + ... + v[i] and s2[i + 1] the same of their squares, for i < n, with s[0] =
// s2[0] = 0; the squares' sums wrap at 2^32, and differences over a run stay exact. Eight pixels
// at a time, each half of them summed in four lanes by two shifted additions: a single running
// total waits on every addition, and for a small window preparing the rows weighs as much as
// the products.
void prefix_sums(const std::uint8_t* v, std::size_t n, std::uint32_t* s, std::uint32_t* s2) {
    const __m128i zero = _mm_setzero_si128();
    auto within4 = [](__m128i x) {
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        return _mm_add_epi32(x, _mm_slli_si128(x, 8));
    };
    // Each running total, in every lane.
    __m128i total = zero, total_sq = zero;
    auto add4 = [&](__m128i& running, __m128i x, std::uint32_t* out) {
        x = _mm_add_epi32(within4(x), running);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
        running = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
    };
    s[0] = s2[0] = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i)), zero);
        const __m128i sq = _mm_mullo_epi16(px, px);  // at most 255^2, which 16 bits hold
        add4(total, _mm_unpacklo_epi16(px, zero), s + i + 1);
        add4(total, _mm_unpackhi_epi16(px, zero), s + i + 5);
        add4(total_sq, _mm_unpacklo_epi16(sq, zero), s2 + i + 1);
        add4(total_sq, _mm_unpackhi_epi16(sq, zero), s2 + i + 5);
    }
    std::uint32_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(total));
    std::uint32_t sum_sq = static_cast<std::uint32_t>(_mm_cvtsi128_si32(total_sq));
    for (; i < n; ++i) {
        const std::uint32_t p = v[i];
        sum += p;
        sum_sq += p * p;
        s[i + 1] = sum;
        s2[i + 1] = sum_sq;
    }
}

}  // namespace

void prepare_row(const std::uint8_t* v, std::size_t cols, std::size_t span, std::size_t pixels_span, std::uint32_t* q,
                 std::uint32_t* s, std::uint32_t* s2, std::uint8_t* px) {
    for (std::size_t i = 0; i + 1 < cols; ++i) q[i] = v[i] | std::uint32_t{v[i + 1]} << 16;
    q[cols - 1] = v[cols - 1];
    prefix_sums(v, cols, s, s2);
    std::fill(q + cols, q + span, 0);
    std::fill(s + cols + 1, s + span, s[cols]);
    std::fill(s2 + cols + 1, s2 + span, s2[cols]);
    std::copy(v, v + cols, px);
    std::fill(px + cols, px + pixels_span, 0);
}

}  // namespace quillet
