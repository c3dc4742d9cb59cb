// The kernel interface: the score of one placement, and the best placements of a region.
// Masked and unmasked templates are both plans; serial or parallel is an execution policy.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/candidate/topk.hpp"
#include "core/image/image.hpp"
#include "core/kernel/execution.hpp"
#include "core/kernel/prepared_image.hpp"
#include "core/kernel/score.hpp"
#include "core/kernel/window_sums.hpp"
#include "core/template/plan.hpp"

namespace quillet {

// Inclusive rectangle of placements; scans clamp it to the valid placements.
struct ScanRegion {
    std::size_t x0 = 0;
    std::size_t y0 = 0;
    std::size_t x1 = std::numeric_limits<std::size_t>::max();
    std::size_t y1 = std::numeric_limits<std::size_t>::max();

    static constexpr ScanRegion full() { return {}; }
};

struct ScanParams {
    Metric metric = Metric::Zncc;
    std::size_t k = 1;  // peaks kept per plan
    float min_var_i = 1e-8f;
    float min_score = kNoScore;
    // A scan still running at this time stops with err::TimedOut.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::size_t k_across = 0;  // peaks kept over all plans together, besides each plan's k
    float across_within = std::numeric_limits<float>::infinity();  // ... at most this far below their best
    const PreparedImage* prepared = nullptr;  // the scanned image's rows, when prepared beforehand
};

// A plan to scan and the angle index its peaks carry.
struct ScanTarget {
    const TemplatePlan* plan;
    std::size_t pose;
};

// The score of placement (x, y); kNoScore when the template does not fit there, or the
// placement has no score.
float score_at(const ImageView& image, const TemplatePlan& plan, Metric metric, std::size_t x, std::size_t y,
               float min_var_i);

struct ScanPeaks {
    std::vector<Peak> per_target;
    std::vector<Peak> across;
};

// The k best placements of the region whose score is finite and at least min_score, best
// first by peak_cmp_desc, for each target in turn: the targets share one size (the angles of
// a level), and each image row is prepared once for all of them. Empty when k = 0 or the
// region holds no valid placement; RoiOutOfBounds when the template is larger than the image,
// InvalidDimensions when a side of the image exceeds kMaxScanSide. Parallel execution spreads
// placement rows over the worker pool and returns the same peaks.
Result<std::vector<Peak>> scan_range(const ImageView& image, std::span<const ScanTarget> targets, const ScanParams& params,
                                     ScanRegion region, Execution execution = Execution::Serial);
// The same, and in `across` the k_across best of all targets' placements together among those
// at most across_within below the best of them, in no order (some repeat a target's own):
// where look-alikes gather at a few angles, each angle's own best are all look-alikes.
Result<ScanPeaks> scan_range_across(const ImageView& image, std::span<const ScanTarget> targets, const ScanParams& params,
                                    ScanRegion region, Execution execution = Execution::Serial);
// One plan, whose peaks carry angle index 0.
Result<std::vector<Peak>> scan_range(const ImageView& image, const TemplatePlan& plan, const ScanParams& params,
                                     ScanRegion region, Execution execution = Execution::Serial);

}  // namespace quillet
