#include "core/search/coarse.hpp"

#include <algorithm>

#include "core/kernel/kernel.hpp"
#include "core/search/beam.hpp"
#include "core/search/stage_scans.hpp"

namespace quillet {

namespace {

using Peaks = Result<std::vector<Peak>>;

Peaks scan_unrotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config) {
    const auto& plans = compiled.plans;
    if (level >= plans.size()) return fail(err::IndexOutOfBounds{level, plans.size(), "level"});
    // One scan feeds the whole beam: its best per_angle_topk placements alone, mostly
    // neighbours of one peak, could not fill it.
    ScanParams params = scan_params(config);
    params.k = std::max(config.per_angle_topk, placements_for_survivors(beam_of(config, Stage::Coarse, level),
                                                                        suppression_radius(compiled, level, config)));
    return scan_range(image, plans[level], params, ScanRegion::full(), full_scan_execution(config, image, plans[level], plans[level].n));
}

// Every angle of the grid in one scan, so each image row is prepared once for all of them.
// Each angle keeps enough placements for per_angle_topk distinct peaks: its best few alone are
// mostly the neighbours of one peak, and the right place, second at its angle behind a
// look-alike, would be lost.
Peaks scan_every_angle(const ImageView& image, const CompiledTemplate& compiled, const AngleGrid& grid, std::size_t level,
                       const MatchConfig& config) {
    std::vector<std::size_t> angles(grid.count);
    for (std::size_t a = 0; a < angles.size(); ++a) angles[a] = a;
    auto targets = rotation_targets(compiled, level, angles, config.parallel);
    if (!targets) return std::unexpected(targets.error());
    if (targets->empty()) return std::vector<Peak>{};
    ScanParams params = scan_params(config);
    params.k = std::max(config.per_angle_topk,
                        placements_for_survivors(config.per_angle_topk, suppression_radius(compiled, level, config)));
    params.k_across = getenv("EXP_NOACROSS") ? 0 : near_tie_placements(compiled, level, config);
    params.across_within = near_tie_within(compiled, level);
    std::uint64_t pixels = 0;
    for (const ScanTarget& t : *targets) pixels += t.plan->n;
    return scan_range(image, *targets, params, ScanRegion::full(), full_scan_execution(config, image, *targets->front().plan, pixels));
}

}  // namespace

Result<std::vector<Candidate>> coarse_search(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                             const MatchConfig& config) {
    if (config.rotation == RotationMode::Disabled) {
        auto peaks = scan_unrotated(image, compiled, level, config);
        if (!peaks) return std::unexpected(peaks.error());
        return candidates_from_pool(std::move(*peaks), compiled, level, config, nullptr, Stage::Coarse);
    }
    auto grid = compiled.angle_grid(level);
    if (!grid) return std::unexpected(grid.error());
    auto peaks = scan_every_angle(image, compiled, *grid, level, config);
    if (!peaks) return std::unexpected(peaks.error());
    return candidates_from_pool(std::move(*peaks), compiled, level, config, &*grid, Stage::Coarse);
}

}  // namespace quillet
