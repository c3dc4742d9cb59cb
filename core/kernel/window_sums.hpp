// The kernel: exact integer sums of a row of placements. This header stays free of library
// types because it is also compiled for AVX2; everything inline here must be safe to emit twice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet {

struct PlanRun;

// The exact sums of one placement: v are the image bytes under the template's valid pixels t.
struct WindowSums {
    std::uint64_t sv = 0;   // sum of v
    std::uint64_t svv = 0;  // sum of v^2
    std::uint64_t stv = 0;  // sum of t * v
};

// One image row prepared for the placements of a band, indexed by column - band start:
// pairs[i] = v[i] | v[i + 1] << 16, and the wrapping 32-bit prefix sums sum[i] = v[0] + ...
// + v[i - 1] and sum_sq[i] likewise of v^2. The arrays extend kMaxLanes entries past the last
// column any placement of the band reads; pixels, the bytes v[i] themselves, extend
// kPixelsPast bytes past it.
struct PreparedRow {
    const std::uint32_t* pairs;
    const std::uint32_t* sum;
    const std::uint32_t* sum_sq;
    const std::uint8_t* pixels;
};

// Placements scored together; the kernel may read this many placements past the last one.
inline constexpr std::size_t kMaxLanes = 8;
inline constexpr std::size_t kPixelsPast = 16;

// A template plan as the kernel reads it. Without pairs (null), the kernel gives the image sums
// under the runs alone, and stv = 0.
struct PlanSpans {
    const PlanRun* runs;
    const std::int32_t* pairs;
    const std::uint32_t* block_ends;
    std::size_t blocks;
};

// Sums of placements 0 to count - 1 of a band whose template rows are rows[0] to
// rows[height - 1]; `out` has room for count entries rounded up to a multiple of kMaxLanes.
using WindowSumsRow = void (*)(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out);

// Sums of a window of placements, `height` rows of `count` columns: placement (c, r) goes to
// out[r * count + c], and its template rows are rows[r] to rows[r + plan height - 1]. `out` has
// room for count * height entries plus kMaxLanes. A near-tie's 3x3 window goes together.
using WindowSumsBlock = void (*)(const PreparedRow* rows, PlanSpans plan, std::size_t count, std::size_t height, WindowSums* out);
inline constexpr std::size_t kMaxBlockSide = 3;

// The widest instruction set this CPU runs, chosen once.
WindowSumsRow window_sums_row();
WindowSumsBlock window_sums_block();

namespace simd {
void window_sums_row_avx2(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out);
void window_sums_row_sse2(const PreparedRow* rows, PlanSpans plan, std::size_t count, WindowSums* out);
void window_sums_block_avx2(const PreparedRow* rows, PlanSpans plan, std::size_t count, std::size_t height, WindowSums* out);
void window_sums_block_sse2(const PreparedRow* rows, PlanSpans plan, std::size_t count, std::size_t height, WindowSums* out);
}  // namespace simd

}  // namespace quillet
