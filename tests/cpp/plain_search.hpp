// A coarse-to-fine search that keeps candidates by the plain stage rules alone, written
// straight from them for comparison with the Matcher: every scan keeps per_angle_topk peaks per
// angle, every stage suppresses its pool with nms_radius whatever the angles and keeps the
// first beam_width survivors, refinement windows are +-roi_radius around the doubled position
// and, with rotation, the grid angles within angle_half_range_steps steps. It shares only the
// kernels, the suppression and the final refinement with the library.
#pragma once

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/candidate/nms.hpp"
#include "core/image/pyramid.hpp"
#include "core/kernel/kernel.hpp"
#include "core/search/final_pose.hpp"
#include "core/search/records.hpp"

namespace quillet::plain_search {

inline constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

inline std::size_t add_or_max(std::size_t a, std::size_t b) { return a > kMax - b ? kMax : a + b; }
inline std::size_t mul_or_max(std::size_t a, std::size_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

inline bool rotated(const MatchConfig& config) { return config.rotation == RotationMode::Enabled; }

// The k best placements of `region` for one angle (index 0 without rotation).
inline std::vector<Peak> scan_one(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                  const MatchConfig& config, std::size_t angle, ScanRegion region) {
    const TemplatePlan* plan = rotated(config) ? &expect_ok(compiled.rotated(level, angle), "rotation")->plan : &compiled.plans[level];
    const ScanTarget target{plan, angle};
    const ScanParams params{config.metric, config.per_angle_topk, config.min_var_i, config.min_score};
    return expect_ok(scan_range(image, std::span(&target, 1), params, region), "scan");
}

// Suppression with nms_radius, positions only, then the first beam_width.
inline std::vector<Candidate> keep_beam(std::vector<Peak> pool, const CompiledTemplate& compiled, std::size_t level,
                                        const MatchConfig& config) {
    std::vector<Peak> kept = nms_2d(pool, config.nms_radius);
    if (kept.size() > config.beam_width) kept.resize(config.beam_width);
    std::vector<Candidate> out;
    for (const Peak& p : kept) {
        const float deg = rotated(config) ? expect_ok(compiled.pose_grid(level), "grid").angle_at(p.pose) : 0.0f;
        out.push_back(Candidate{level, p.x, p.y, p.pose, deg, 1.0f, p.score});
    }
    return out;
}

inline std::vector<Candidate> coarse(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                     const MatchConfig& config) {
    const std::size_t angles = rotated(config) ? expect_ok(compiled.pose_grid(level), "grid").count : 1;
    std::vector<Peak> pool;
    for (std::size_t a = 0; a < angles; ++a) {
        auto peaks = scan_one(image, compiled, level, config, a, ScanRegion::full());
        pool.insert(pool.end(), peaks.begin(), peaks.end());
    }
    return keep_beam(std::move(pool), compiled, level, config);
}

inline std::vector<Candidate> refine(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                     const std::vector<Candidate>& candidates, const MatchConfig& config) {
    const std::size_t max_x = image.width - compiled.levels[level].width();
    const std::size_t max_y = image.height - compiled.levels[level].height();
    const std::size_t r = config.roi_radius;
    std::vector<Peak> pool;
    for (const Candidate& c : candidates) {
        const std::size_t X = add_or_max(c.x, c.x), Y = add_or_max(c.y, c.y);
        const std::size_t x0 = X > r ? X - r : 0, y0 = Y > r ? Y - r : 0;
        if (x0 > max_x || y0 > max_y) continue;
        const ScanRegion window{x0, y0, std::min(max_x, add_or_max(X, r)), std::min(max_y, add_or_max(Y, r))};
        std::vector<std::size_t> angles{0};
        if (rotated(config)) {
            const PoseGrid grid = expect_ok(compiled.pose_grid(level), "grid");
            angles = grid.indices_within(c.angle_deg, static_cast<float>(config.angle_half_range_steps) * grid.step_deg);
        }
        for (std::size_t a : angles) {
            auto peaks = scan_one(image, compiled, level, config, a, window);
            pool.insert(pool.end(), peaks.begin(), peaks.end());
        }
    }
    return keep_beam(std::move(pool), compiled, level, config);
}

// The level-0 candidates, best first; empty where the search ends without candidates.
inline std::vector<Candidate> candidates(const ImageView& image, const CompiledTemplate& compiled, const MatchConfig& config) {
    const ImagePyramid pyramid = expect_ok(ImagePyramid::build_u8(image, config.max_image_levels), "pyramid");
    const std::size_t levels = std::min(compiled.num_levels(), pyramid.levels.size());
    std::vector<Candidate> list = coarse(pyramid.levels[levels - 1].view(), compiled, levels - 1, config);
    for (std::size_t l = levels - 1; l-- > 0 && !list.empty();) list = refine(pyramid.levels[l].view(), compiled, l, list, config);
    return list;
}

inline Match final_match(const ImageView& image, const CompiledTemplate& compiled, const Candidate& c, const MatchConfig& config) {
    auto refined = final_pose(image, compiled, 0, c, config);
    return refined ? *refined : Match{static_cast<float>(c.x), static_cast<float>(c.y), c.angle_deg, c.score};
}

// The best match: the best level-0 candidate, refined.
inline std::optional<Match> match(const ImageView& image, const CompiledTemplate& compiled, const MatchConfig& config) {
    const auto list = candidates(image, compiled, config);
    if (list.empty()) return std::nullopt;
    return final_match(image, compiled, list.front(), config);
}

// k matches: for k >= 2 the beam widens to k and each scan keeps beam_width x 4 peaks per
// angle with rotation, x 8 without; every level-0 candidate is refined and the best k kept.
inline std::vector<Match> topk(const ImageView& image, const CompiledTemplate& compiled, MatchConfig config, std::size_t k) {
    if (k == 0) return {};
    if (k >= 2) {
        config.beam_width = std::max(config.beam_width, k);
        config.per_angle_topk = std::max(config.per_angle_topk, mul_or_max(config.beam_width, rotated(config) ? 4 : 8));
    }
    std::vector<Match> matches;
    for (const Candidate& c : candidates(image, compiled, config)) matches.push_back(final_match(image, compiled, c, config));
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
    if (matches.size() > k) matches.resize(k);
    return matches;
}

}  // namespace quillet::plain_search
