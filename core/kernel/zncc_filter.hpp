// A row's placements whose ZNCC may reach a positive floor. zncc_score makes the same tests
// before its root; made on several placements at once here, they pass over most of a scan's
// placements without scoring them one by one. Free of library types, like the kernel, because it
// is also compiled for AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernel/window_sums.hpp"

namespace quillet {

// What the tests need of a plan and a floor: the plan's n, St and A as doubles, and
// (1 - 1e-6) * floor^2, as zncc_score rounds them.
struct ZnccFloor {
    double n;
    double sum_t;
    double var_t;
    double floor_sq;
};

// Templates of fewer pixels have C = n * Stv - St * Sv and B = n * Svv - Sv^2 exact in doubles:
// every product stays below 2^53.
inline constexpr std::uint64_t kMaxPixelsForDoubleMoments = std::uint64_t{1} << 18;

// Writes to `kept` the indices, in order, of the placements 0 to count - 1 that zncc_score
// would not refuse at the floor before its root: C > 0, B != 0 and C^2 >= floor_sq * (A * B).
// Returns how many. For plans of fewer than kMaxPixelsForDoubleMoments pixels only.
using ZnccFilterRow = std::size_t (*)(const WindowSums* sums, std::size_t count, const ZnccFloor& f, std::uint32_t* kept);

// The widest instruction set this CPU runs, chosen once.
ZnccFilterRow zncc_filter_row();

namespace simd {
std::size_t zncc_filter_row_scalar(const WindowSums* sums, std::size_t count, const ZnccFloor& f, std::uint32_t* kept);
std::size_t zncc_filter_row_avx2(const WindowSums* sums, std::size_t count, const ZnccFloor& f, std::uint32_t* kept);
}  // namespace simd

// One placement's tests, as zncc_score makes them; a copy of its own in each file that uses it,
// so that no copy compiled for AVX2 serves the baseline.
static inline bool zncc_may_reach(const WindowSums& s, const ZnccFloor& f) {
    const double c = f.n * static_cast<double>(s.stv) - f.sum_t * static_cast<double>(s.sv);
    const double b = f.n * static_cast<double>(s.svv) - static_cast<double>(s.sv) * static_cast<double>(s.sv);
    return c > 0.0 && b != 0.0 && !(c * c < f.floor_sq * (f.var_t * b));
}

}  // namespace quillet
