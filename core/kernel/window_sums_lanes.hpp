// The body of the kernel, written once over a lane type L: L::width placements per vector
// of 32-bit lanes. Each instruction set instantiates it in its own source file.
//
// Sum of t*v: a pair entry holds two adjacent image pixels as 16-bit halves, a template pair
// two adjacent template pixels, and one multiply-add of 16-bit halves (pmaddwd) gives
// t_a*v_a + t_b*v_b for each placement. Sums of v and v^2 are differences of row prefix sums,
// two per run. A block's sums stay below 2^32, so wrapping 32-bit lanes hold them exactly.
#pragma once

#include "core/kernel/window_sums.hpp"
#include "core/template/plan_run.hpp"

namespace quillet::simd {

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
            const std::int32_t* t = plan.pairs + run.pairs;
            const std::uint32_t n_pairs = (run.len + 1) / 2;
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

template <class L>
void window_sums_lanes(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out) {
    constexpr std::size_t N = L::width;
    std::size_t x = 0;
    for (; x + N < count; x += 2 * N) window_sums_group<L, 2>(rows, plan, x, out);
    if (x < count) window_sums_group<L, 1>(rows, plan, x, out);
}

}  // namespace quillet::simd
