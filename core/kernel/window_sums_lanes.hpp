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

template <class L>
void window_sums_lanes(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out) {
    constexpr std::size_t N = L::width;
    for (std::size_t x = 0; x < count; x += N) {
        std::uint64_t stv[N] = {}, sv[N] = {}, svv[N] = {};
        std::uint32_t first = 0;
        for (std::size_t b = 0; b < plan.blocks; ++b) {
            auto tv0 = L::zero(), tv1 = L::zero(), v = L::zero(), vv = L::zero();
            for (std::uint32_t r = first; r < plan.block_ends[b]; ++r) {
                const PlanRun& run = plan.runs[r];
                const PreparedRow& row = rows[run.y];
                const std::uint32_t* q = row.pairs + x + run.x;
                const std::int32_t* t = plan.pairs + run.pairs;
                const std::uint32_t n_pairs = (run.len + 1) / 2;
                std::uint32_t p = 0;
                // Two accumulators halve the dependency chain of the adds.
                for (; p + 1 < n_pairs; p += 2) {
                    tv0 = L::add(tv0, L::madd(L::load(q + 2 * p), L::set1(t[p])));
                    tv1 = L::add(tv1, L::madd(L::load(q + 2 * p + 2), L::set1(t[p + 1])));
                }
                if (p < n_pairs) tv0 = L::add(tv0, L::madd(L::load(q + 2 * p), L::set1(t[p])));
                const std::uint32_t* s = row.sum + x + run.x;
                const std::uint32_t* s2 = row.sum_sq + x + run.x;
                v = L::add(v, L::sub(L::load(s + run.len), L::load(s)));
                vv = L::add(vv, L::sub(L::load(s2 + run.len), L::load(s2)));
            }
            first = plan.block_ends[b];
            std::uint32_t lanes_tv[N], lanes_v[N], lanes_vv[N];
            L::store(lanes_tv, L::add(tv0, tv1));
            L::store(lanes_v, v);
            L::store(lanes_vv, vv);
            for (std::size_t l = 0; l < N; ++l) {
                stv[l] += lanes_tv[l];
                sv[l] += lanes_v[l];
                svv[l] += lanes_vv[l];
            }
        }
        for (std::size_t l = 0; l < N; ++l) out[x + l] = WindowSums{sv[l], svv[l], stv[l]};
    }
}

}  // namespace quillet::simd
