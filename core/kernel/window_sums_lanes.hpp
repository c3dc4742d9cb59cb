// The body of the kernel, written once over a lane type L: L::width placements per vector
// of 32-bit lanes. Each instruction set instantiates it in its own source file.
//
// Sum of t*v: a pair entry holds two adjacent image pixels as 16-bit halves, a template pair
// two adjacent template pixels, and one multiply-add of 16-bit halves (pmaddwd) gives
// t_a*v_a + t_b*v_b for each placement. Sums of v and v^2 are differences of row prefix sums,
// two per run. A block's sums stay below 2^32, so wrapping 32-bit lanes hold them exactly.
#pragma once

#include <immintrin.h>

#include <tuple>

#include "core/kernel/window_sums.hpp"
#include "core/template/plan_run.hpp"

namespace quillet::simd {

// The lane types, each as the including file's instruction set encodes it: internal to that
// file, so that no two files share a copy compiled for another set.
namespace {

// Four placements per 128-bit vector: the x86-64 baseline.
struct Lanes4 {
    using V = __m128i;
    static constexpr std::size_t width = 4;
    static V zero() { return _mm_setzero_si128(); }
    static V load(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static V set1(std::int32_t v) { return _mm_set1_epi32(v); }
    static V add(V a, V b) { return _mm_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi32(a, b); }
    static V madd(V a, V b) { return _mm_madd_epi16(a, b); }
    static void store(std::uint32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
};

#ifdef __AVX2__
// Eight placements per 256-bit vector.
struct Lanes8 {
    using V = __m256i;
    static constexpr std::size_t width = 8;
    static V zero() { return _mm256_setzero_si256(); }
    static V load(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static V set1(std::int32_t v) { return _mm256_set1_epi32(v); }
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    static V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static void store(std::uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
};
#endif

}  // namespace

// Placements x to x + G * L::width - 1, G vectors side by side sharing each template load.
template <class L, int G>
void window_sums_group(const PreparedRow* rows, PlanSpans plan, std::size_t x, WindowSums* out) {
    constexpr std::size_t N = L::width;
    std::uint64_t stv[G * N] = {}, sv[G * N] = {}, svv[G * N] = {};
    std::uint32_t first = 0;
    for (std::size_t b = 0; b < plan.blocks; ++b) {
        typename L::V tv[G][2], v[G], vv[G];
        for (int g = 0; g < G; ++g) tv[g][0] = tv[g][1] = v[g] = vv[g] = L::zero();
        for (std::uint32_t r = first; r < plan.block_ends[b]; ++r) {
            const PlanRun& run = plan.runs[r];
            const PreparedRow& row = rows[run.y];
            const std::uint32_t* q = row.pairs + x + run.x;
            const std::int32_t* t = plan.pairs ? plan.pairs + run.pairs : nullptr;
            const std::uint32_t n_pairs = t ? (run.len + 1) / 2 : 0;
            // Pairs alternate between two accumulators, which halves the chain of dependent adds.
            std::uint32_t p = 0;
            for (; p + 1 < n_pairs; p += 2) {
                const auto t0 = L::set1(t[p]), t1 = L::set1(t[p + 1]);
                for (int g = 0; g < G; ++g) {
                    tv[g][0] = L::add(tv[g][0], L::madd(L::load(q + g * N + 2 * p), t0));
                    tv[g][1] = L::add(tv[g][1], L::madd(L::load(q + g * N + 2 * p + 2), t1));
                }
            }
            if (p < n_pairs) {
                const auto t0 = L::set1(t[p]);
                for (int g = 0; g < G; ++g) tv[g][0] = L::add(tv[g][0], L::madd(L::load(q + g * N + 2 * p), t0));
            }
            const std::uint32_t* s = row.sum + x + run.x;
            const std::uint32_t* s2 = row.sum_sq + x + run.x;
            for (int g = 0; g < G; ++g) {
                v[g] = L::add(v[g], L::sub(L::load(s + g * N + run.len), L::load(s + g * N)));
                vv[g] = L::add(vv[g], L::sub(L::load(s2 + g * N + run.len), L::load(s2 + g * N)));
            }
        }
        first = plan.block_ends[b];
        for (int g = 0; g < G; ++g) {
            std::uint32_t lanes_tv[N], lanes_v[N], lanes_vv[N];
            L::store(lanes_tv, L::add(tv[g][0], tv[g][1]));
            L::store(lanes_v, v[g]);
            L::store(lanes_vv, vv[g]);
            for (std::size_t l = 0; l < N; ++l) {
                stv[g * N + l] += lanes_tv[l];
                sv[g * N + l] += lanes_v[l];
                svv[g * N + l] += lanes_vv[l];
            }
        }
    }
    for (std::size_t l = 0; l < G * N; ++l) out[x + l] = WindowSums{sv[l], svv[l], stv[l]};
}

// Placements x to count - 1 in groups of two vectors of L while more than one is left (one
// pass over the plan serves both), then one vector of L or, where a narrower lane type covers
// the rest, one of that: a refinement window of 17 columns takes 16 + 4 lanes, not 24.
template <class L, class... Narrower>
void window_sums_lanes(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out, std::size_t x = 0) {
    constexpr std::size_t N = L::width;
    for (; x + N < count; x += 2 * N) window_sums_group<L, 2>(rows, plan, x, out);
    if (x >= count) return;
    if constexpr (sizeof...(Narrower) > 0) {
        if (count - x <= std::get<0>(std::tuple{Narrower::width...})) return window_sums_lanes<Narrower...>(rows, plan, count, out, x);
    }
    window_sums_group<L, 1>(rows, plan, x, out);
}

}  // namespace quillet::simd
