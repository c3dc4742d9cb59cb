// Template plans: the valid pixels of a template level (all of them, or those of its mask: the
// pixels a masked template counts, the part of a rotated template inside its source) in the
// form the kernel reads, with the template's exact moments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/image/image.hpp"
#include "core/template/plan_run.hpp"

namespace quillet {

// The kernel sums a block of runs in 32-bit lanes: with at most this many pixels, every
// block sum of t*v or v*v (each at most 255^2) stays below 2^32.
inline constexpr std::size_t kMaxBlockPixels = 65536;

struct TemplatePlan {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<PlanRun> runs;              // row-major
    std::vector<std::int32_t> pairs;        // per run, pixels 2p and 2p + 1 as lo | hi << 16 (an odd run ends in hi = 0)
    std::vector<std::uint32_t> block_ends;  // runs[previous end, end) form a block of at most kMaxBlockPixels
    std::uint64_t n = 0;                    // valid pixels
    std::uint64_t sum = 0;                  // St = sum of t
    std::uint64_t sum_sq = 0;               // Stt = sum of t^2
    double var_t = 0.0;                     // A = n * Stt - St^2, rounded once to a double; positive
    double min_window_var = 0.0;            // 1 / n: the least variance B / n of a window that is not flat

    // Every pixel of the view. Refuses a view without pixels and a flat one ("zero variance").
    static Result<TemplatePlan> from_view(const ImageView& view);
    // The pixels whose mask byte (width * height bytes, packed) is non-zero. Refuses boxes of
    // 65536 pixels or more per side, a mask of the wrong length, an empty mask and flat valid
    // pixels ("template variance too small").
    static Result<TemplatePlan> from_masked(const ImageView& image, std::span<const std::uint8_t> mask);
};

}  // namespace quillet
