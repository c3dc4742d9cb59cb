/*
 * Runs the coarse stage of the search and builds a dense score map of the same level.
 * coarse_targets picks what is scanned: the level's single plan without rotation, or the searched
 * angles of the pose grid with rotation. coarse_search scans them all once, deep enough for the
 * most demanding beam and, with rotation, collecting near-ties across angles, then splits the
 * peaks into each beam's pool and passes them to keep_candidates. coarse_score_map scans the same
 * targets one row at a time, each row writing only its own part of the map.
 */
#include "core/search/coarse.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/search/stage_scans.hpp"
#include "core/util/parallel.hpp"

namespace quillet {

namespace {

// How a full scan of the targets runs: on the worker pool when the configuration asks for it
// and their multiply-adds pay for it.
Execution targets_execution(const MatchConfig& config, const ImageView& image, const std::vector<ScanTarget>& targets) {
    std::uint64_t pixels = 0;
    // The targets' sizes add up to the work; the first target's plan stands in for them all, so
    // the targets must not be empty, which both callers ensure before calling.
    for (const ScanTarget& t : targets) pixels += t.plan->n;
    return full_scan_execution(config, image, *targets.front().plan, pixels);
}

}  // namespace

Result<std::vector<ScanTarget>> coarse_targets(const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config) {
    if (config.rotation == RotationMode::Disabled) {
        // A level past the compiled plans is reported as an error rather than read.
        if (level >= compiled.plans.size()) return fail(err::IndexOutOfBounds{level, compiled.plans.size(), "level"});
        return std::vector<ScanTarget>{{&compiled.plans[level], 0}};
    }
    const PoseGrid grid = QUILLET_TRY(compiled.pose_grid(level));
    std::vector<std::size_t> angles;
    for (std::size_t a = 0; a < grid.count; ++a)
        if (searched_angle(grid, a, config)) angles.push_back(a);
    return rotation_targets(compiled, level, angles, config.parallel);
}

// Every angle of the grid in one scan, so each image row is prepared once for all of them, and
// with rotation k_across placements of all angles together for the near-ties.
Result<BeamFront> coarse_search(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config,
                                std::vector<Beam> beams) {
    std::optional<PoseGrid> grid;
    if (config.rotation == RotationMode::Enabled) grid = QUILLET_TRY(compiled.pose_grid(level));
    ScanParams params = scan_params(config);
    // The scan keeps the deepest k any beam asks for; each beam later takes only its own depth
    // from it, and best_per_angle gives exactly what a scan keeping that depth would.
    params.k = 0;
    for (const Beam& beam : beams) {
        params.k = std::max(params.k, beam.coarse_depth(compiled, level));
        // Near-ties across angles are raised only with rotation; without it one scan's placements
        // serve both.
        if (grid) params.k_across = std::max(params.k_across, beam.near_tie_depth(compiled, level));
    }
    // The coarse stage allows the phase margin plus its larger slack.
    params.across_within = near_tie_within(compiled, level, Stage::Coarse);
    const std::vector<ScanTarget> targets = QUILLET_TRY(coarse_targets(compiled, level, config));
    ScanPeaks peaks;
    // With no targets the peaks stay empty, so every beam's pool is empty.
    if (!targets.empty())
        peaks = QUILLET_TRY(scan_range_across(image, targets, params, ScanRegion::full(), targets_execution(config, image, targets)));
    std::vector<std::vector<Peak>> pools(beams.size());
    for (std::size_t b = 0; b < beams.size(); ++b) {
        beams[b].take(peaks.per_target, beams[b].coarse_depth(compiled, level), pools[b]);
        // A beam that takes near-ties gets them appended after its per-target peaks.
        if (beams[b].takes_near_ties()) pools[b].insert(pools[b].end(), peaks.across.begin(), peaks.across.end());
    }
    return keep_candidates(std::move(beams), std::move(pools), compiled, level, grid ? &*grid : nullptr, Stage::Coarse);
}

Result<ScoreMap> coarse_score_map(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                  const MatchConfig& config) {
    const std::vector<ScanTarget> targets = QUILLET_TRY(coarse_targets(compiled, level, config));
    if (targets.empty()) return ScoreMap{};
    const TemplatePlan& size = *targets.front().plan;
    // An image smaller than the template has no placement; the check also keeps the sizes below
    // from underflowing.
    if (image.width < size.width || image.height < size.height)
        return fail(err::RoiOutOfBounds{0, 0, size.width, size.height, image.width, image.height});
    // One entry per placement: a 100 by 60 image and a 20 by 10 template give an 81 by 51 map.
    ScoreMap map{image.width - size.width + 1, image.height - size.height + 1, {}};
    // Starting at kNoScore lets the first score written at a place win the max below.
    map.scores.assign(map.width * map.height, kNoScore);
    // Each row keeps every placement of every plan; rows write their own part of the map.
    ScanParams params = scan_params(config);
    // Keeping as many peaks as the map is wide means no placement of the row is dropped.
    params.k = map.width;
    const bool parallel = targets_execution(config, image, targets) == Execution::Parallel;
    QUILLET_TRY(map_indexed<bool>(map.height, parallel, [&](std::size_t y) -> Result<bool> {
        const std::vector<Peak> peaks =
            QUILLET_TRY(scan_range(image, targets, params, ScanRegion{0, y, std::numeric_limits<std::size_t>::max(), y}));
        float* row = map.scores.data() + y * map.width;
        // Several plans score the same place; the map keeps the best of them.
        for (const Peak& p : peaks) row[p.x] = std::max(row[p.x], p.score);
        return true;
    }));
    return map;
}

}  // namespace quillet
