#include "core/search/final_pose.hpp"

#include <array>
#include <cmath>
#include <tuple>
#include <vector>

#include "core/kernel/kernel.hpp"
#include "core/search/stage_scans.hpp"
#include "core/subpixel/parabola.hpp"
#include "core/util/saturating.hpp"

namespace quillet {

namespace {

// The template level fits the image and the candidate is a valid placement.
Status check_placement(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const Candidate& c) {
    if (level >= compiled.num_levels()) return fail(err::IndexOutOfBounds{level, compiled.num_levels(), "level"});
    const OwnedImage& tpl = compiled.levels[level];
    const std::size_t w = tpl.width(), h = tpl.height();
    const err::RoiOutOfBounds roi{c.x, c.y, w, h, image.width, image.height};
    if (image.width < w || image.height < h) return fail(roi);
    if (c.x > image.width - w || c.y > image.height - h) return fail(roi);
    return {};
}

// Scores of the candidate and its four edge neighbours in the 3x3 row-major layout of the
// fit; neighbours outside the valid placements, and the corners, keep "no score".
std::array<float, 9> score_cross(const ImageView& image, const TemplatePlan& plan, const MatchConfig& config, std::size_t x,
                                 std::size_t y) {
    auto at = [&](std::size_t px, std::size_t py) { return score_at(image, plan, config.metric, px, py, config.min_var_i); };
    std::array<float, 9> s;
    s.fill(kNoScore);
    s[4] = at(x, y);
    if (x > 0) s[3] = at(x - 1, y);
    s[5] = at(x + 1, y);
    if (y > 0) s[1] = at(x, y - 1);
    s[7] = at(x, y + 1);
    return s;
}

float score_or_fallback(float centre, const Candidate& c) { return std::isfinite(centre) ? centre : c.score; }

Result<Match> unrotated_pose(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const Candidate& c,
                               const MatchConfig& config) {
    const auto scores = score_cross(image, compiled.plans[level], config, c.x, c.y);
    const auto [x, y] = refine_subpixel_2d(c.x, c.y, scores);
    return Match{x, y, 0.0f, score_or_fallback(scores[4], c), 1.0f, {c.x, c.y, 0}};
}

// The score of pose a at placement (x, y); places off the image's left or top edge wrap to
// huge coordinates, where score_at has no score.
Result<float> score_at_pose(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config,
                            std::size_t a, std::size_t x, std::size_t y) {
    const RotatedTemplate* rotated = QUILLET_TRY(compiled.rotated(level, a));
    return score_at(image, rotated->plan, config.metric, x, y, config.min_var_i);
}

struct PlacedPose {
    std::size_t pose, x, y;
    bool operator==(const PlacedPose&) const = default;
};

// Where a scale search's match ends: the best of the candidate's pose and what it finds near it.
// A part's features rarely lie at the template's centre, so a scale a step or two off matches
// best a few pixels from the part's place, and the windows scanned the neighbouring scales only
// around that: those scales at the candidate's angle get a window of their own around it. Then
// the place and the scale climb together, a step at a time, to the best of the neighbouring
// places and scales while it scores better. Smooth content tells scales apart only faintly at
// coarse levels, where each level's windows can move the scale but a few steps.
Result<PlacedPose> scaled_pose(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const PoseGrid& grid,
                               const Candidate& c, const MatchConfig& config) {
    PlacedPose at{c.pose, c.x, c.y};
    const float own = QUILLET_TRY(score_at_pose(image, compiled, level, config, at.pose, at.x, at.y));
    float best = score_or_fallback(own, c);
    std::vector<std::size_t> scales;
    for (std::ptrdiff_t steps : {-2, -1, 1, 2})
        if (const auto pose = grid.scale_neighbour(at.pose, steps)) scales.push_back(*pose);
    const std::vector<ScanTarget> targets = QUILLET_TRY(rotation_targets(compiled, level, scales, false));
    ScanParams params = scan_params(config);
    params.k = 1;
    params.min_score = best;
    const std::size_t r = config.roi_radius;
    const ScanRegion window{c.x > r ? c.x - r : 0, c.y > r ? c.y - r : 0, saturating_add(c.x, r), saturating_add(c.y, r)};
    const std::vector<Peak> peaks = QUILLET_TRY(scan_range(image, targets, params, window));
    for (const Peak& p : peaks)
        if (p.score > best) std::tie(best, at) = std::tuple(p.score, PlacedPose{p.pose, p.x, p.y});
    for (;;) {
        std::array<PlacedPose, 6> steps{
            {{at.pose, at.x - 1, at.y}, {at.pose, at.x + 1, at.y}, {at.pose, at.x, at.y - 1}, {at.pose, at.x, at.y + 1}}};
        std::size_t count = 4;
        for (std::ptrdiff_t direction : {-1, 1})
            if (const auto next = grid.scale_neighbour(at.pose, direction)) steps[count++] = {*next, at.x, at.y};
        const PlacedPose from = at;
        for (std::size_t s = 0; s < count; ++s) {
            const float score = QUILLET_TRY(score_at_pose(image, compiled, level, config, steps[s].pose, steps[s].x, steps[s].y));
            if (score > best) std::tie(best, at) = std::tuple(score, steps[s]);
        }
        if (at == from) return at;
    }
}

Result<Match> rotated_pose(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const Candidate& c,
                             const MatchConfig& config) {
    const PoseGrid grid = QUILLET_TRY(compiled.pose_grid(level));
    if (grid.count == 0) fatal("angle grid has angles");
    PlacedPose at{c.pose, c.x, c.y};
    if (grid.scales.count > 1) at = QUILLET_TRY(scaled_pose(image, compiled, level, grid, c, config));
    auto score_here = [&](std::size_t a) { return score_at_pose(image, compiled, level, config, a, at.x, at.y); };
    const auto [i, x, y] = at;
    const RotatedTemplate* rotated = QUILLET_TRY(compiled.rotated(level, i));
    const auto scores = score_cross(image, rotated->plan, config, x, y);
    const auto [x_sub, y_sub] = refine_subpixel_2d(x, y, scores);
    const float centre = score_or_fallback(scores[4], c);

    // The angles wrap: the first angle's predecessor is the last.
    const float prev = QUILLET_TRY(score_here(grid.angle_neighbour(i, -1)));
    const float next = QUILLET_TRY(score_here(grid.angle_neighbour(i, 1)));
    const float d = quad_peak_offset_1d(prev, centre, next).value_or(0.0f);
    // The scales do not: a pose at either end of the axis keeps its scale.
    float scale = grid.scale_at(i);
    const auto smaller = grid.scale_neighbour(i, -1), larger = grid.scale_neighbour(i, 1);
    if (smaller && larger) {
        const float below = QUILLET_TRY(score_here(*smaller));
        const float above = QUILLET_TRY(score_here(*larger));
        scale *= std::pow(grid.scales.ratio, quad_peak_offset_1d(below, centre, above).value_or(0.0f));
    }
    return Match{x_sub, y_sub, wrap_deg(grid.step_deg * d + grid.angle_at(i)), centre, scale, {x, y, i}};
}

}  // namespace

Result<Match> final_pose(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const Candidate& candidate,
                         const MatchConfig& config) {
    QUILLET_TRY(check_placement(image, compiled, level, candidate));
    return config.rotation == RotationMode::Enabled ? rotated_pose(image, compiled, level, candidate, config)
                                                    : unrotated_pose(image, compiled, level, candidate, config);
}

}  // namespace quillet
