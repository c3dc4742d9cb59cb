/*
 * Turns a template level into a TemplatePlan in one row-major pass. Each row is cut into runs of
 * consecutive valid pixels, at most kMaxBlockPixels long. Runs are grouped into blocks whose pixel
 * totals stay within kMaxBlockPixels, and each run's pixels are packed two to an int32. The exact
 * sum and sum of squares are accumulated along the way. A = n * Stt - St^2 is then formed in 128
 * bits to refuse empty or flat plans. from_view counts every pixel, and from_masked only those
 * with a non-zero mask byte.
 */
#include "core/template/plan.hpp"

namespace quillet {

namespace {

// Rotated boxes keep their coordinates in 32 bits.
constexpr std::size_t kMaxMaskedSide = 65536;

// The view is validated, so a missing row means a broken invariant rather than bad input.
std::span<const std::uint8_t> plan_row(const ImageView& view, std::size_t y) {
    auto row = view.row(y);
    if (!row) fatal("row of a validated view lies inside its buffer");
    return *row;
}

// Builds the plan of the pixels for which valid(x, y) holds; `flat_reason` names a template
// whose valid pixels are all equal (or that has none).
template <class Valid>
Result<TemplatePlan> build_plan(const ImageView& view, Valid valid, std::string_view flat_reason) {
    TemplatePlan plan;
    plan.width = view.width;
    plan.height = view.height;
    std::size_t block_pixels = 0;
    // A block is closed before a run that would push it past the cap. The first run of a block
    // never closes one, because a run is itself at most the cap, so no block is empty. Example:
    // runs of 40000 and 30000 pixels total 70000, so block_ends gets 1 and the second run starts
    // block two. A block of exactly 65536 pixels is kept.
    auto add_run = [&](std::span<const std::uint8_t> row, std::size_t y, std::size_t x, std::size_t len) {
        if (block_pixels + len > kMaxBlockPixels) {
            plan.block_ends.push_back(static_cast<std::uint32_t>(plan.runs.size()));
            block_pixels = 0;
        }
        block_pixels += len;
        plan.runs.push_back(PlanRun{static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x),
                                    static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(plan.pairs.size())});
        // Example: a run of 3 pixels a, b, c gives two entries, a | b << 16 and c | 0 << 16.
        for (std::size_t i = 0; i < len; i += 2) {
            const std::int32_t hi = i + 1 < len ? row[x + i + 1] : 0;
            plan.pairs.push_back(row[x + i] | hi << 16);
        }
        // The sums are exact 64-bit integers; the only rounding happens later, in var_t.
        for (std::size_t i = x; i < x + len; ++i) {
            plan.sum += row[i];
            plan.sum_sq += std::uint64_t{row[i]} * row[i];
        }
        plan.n += len;
    };
    for (std::size_t y = 0; y < view.height; ++y) {
        const auto row = plan_row(view, y);
        std::size_t x = 0;
        while (x < view.width) {
            if (!valid(x, y)) {
                ++x;
                continue;
            }
            std::size_t end = x;
            while (end < view.width && valid(end, y) && end - x < kMaxBlockPixels) ++end;
            add_run(row, y, x, end - x);
            x = end;
        }
    }
    // Only reachable through a mask, since from_view refuses zero area first.
    if (plan.n == 0) return fail(err::DegenerateTemplate{"mask has no valid pixels"});
    // Closes the last block, so block_ends is never empty and its last entry equals runs.size().
    plan.block_ends.push_back(static_cast<std::uint32_t>(plan.runs.size()));
    // n * Stt can reach about n^2 * 255^2, which passes 64 bits once n nears 2^32.
    const auto n = static_cast<unsigned __int128>(plan.n);
    const auto st = static_cast<unsigned __int128>(plan.sum);
    const unsigned __int128 a = n * plan.sum_sq - st * st;  // never negative (Cauchy-Schwarz)
    // Zero exactly when every valid pixel has the same value. Example: values 3 and 3 give 2 * 18
    // - 36 = 0.
    if (a == 0) return fail(err::DegenerateTemplate{flat_reason});
    plan.var_t = static_cast<double>(a);
    plan.min_window_var = 1.0 / static_cast<double>(plan.n);
    return plan;
}

}  // namespace

Result<TemplatePlan> TemplatePlan::from_view(const ImageView& view) {
    auto n = checked_area(view.width, view.height);
    // Also refuses a width times height that overflows.
    if (!n || *n == 0) return fail(err::InvalidDimensions{view.width, view.height});
    return build_plan(view, [](std::size_t, std::size_t) { return true; }, "zero variance");
}

Result<TemplatePlan> TemplatePlan::from_masked(const ImageView& image, std::span<const std::uint8_t> mask) {
    const std::size_t w = image.width, h = image.height;
    // Sides below 65536 keep w * h below 2^32.
    if (w >= kMaxMaskedSide || h >= kMaxMaskedSide) return fail(err::InvalidDimensions{w, h});
    const std::size_t n = w * h;
    // A short mask is reported by its needed and actual size, and a long one as a dimension
    // mismatch.
    if (mask.size() < n) return fail(err::BufferTooSmall{n, mask.size()});
    if (mask.size() > n) return fail(err::InvalidDimensions{w, h});
    return build_plan(image, [&](std::size_t x, std::size_t y) { return mask[y * w + x] != 0; },
                      "template variance too small");
}

}  // namespace quillet
