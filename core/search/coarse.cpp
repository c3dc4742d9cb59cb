#include "core/search/coarse.hpp"

#include <algorithm>
#include <optional>

#include "core/kernel/kernel.hpp"
#include "core/search/stage_scans.hpp"

namespace quillet {

namespace {

using Peaks = Result<ScanPeaks>;

// How many placements per angle the beam's rules read from the scan. The plain rules read
// per_angle_topk. The adaptive ones read more: without rotation one scan feeds the whole
// beam, and its best per_angle_topk placements alone, mostly neighbours of one peak, could not
// fill it; with rotation each angle keeps enough placements for per_angle_topk distinct peaks,
// or the right place, second at its angle behind a look-alike, would be lost.
std::size_t scan_depth(const CompiledTemplate& compiled, std::size_t level, const Beam& beam) {
    const MatchConfig& config = beam.config;
    if (beam.rules == Rules::Plain) return config.per_angle_topk;
    const std::size_t distinct =
        config.rotation == RotationMode::Disabled ? beam_of(config, Stage::Coarse, level) : config.per_angle_topk;
    return std::max(config.per_angle_topk, placements_for_survivors(distinct, suppression_radius(compiled, level, config)));
}

Peaks scan_unrotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config,
                     std::size_t k) {
    const auto& plans = compiled.plans;
    if (level >= plans.size()) return fail(err::IndexOutOfBounds{level, plans.size(), "level"});
    ScanParams params = scan_params(config);
    params.k = k;
    auto peaks = scan_range(image, plans[level], params, ScanRegion::full(), full_scan_execution(config, image, plans[level], plans[level].n));
    if (!peaks) return std::unexpected(peaks.error());
    return ScanPeaks{std::move(*peaks), {}};
}

// Every angle of the grid in one scan, so each image row is prepared once for all of them, and
// k_across placements of all angles together for the near-ties.
Peaks scan_every_angle(const ImageView& image, const CompiledTemplate& compiled, const AngleGrid& grid, std::size_t level,
                       const MatchConfig& config, std::size_t k, std::size_t k_across) {
    std::vector<std::size_t> angles;
    for (std::size_t a = 0; a < grid.count; ++a)
        if (searched_angle(grid, a, config)) angles.push_back(a);
    auto targets = rotation_targets(compiled, level, angles, config.parallel);
    if (!targets) return std::unexpected(targets.error());
    if (targets->empty()) return ScanPeaks{};
    ScanParams params = scan_params(config);
    params.k = k;
    params.k_across = k_across;
    params.across_within = near_tie_within(compiled, level, Stage::Coarse);
    std::uint64_t pixels = 0;
    for (const ScanTarget& t : *targets) pixels += t.plan->n;
    return scan_range_across(image, *targets, params, ScanRegion::full(), full_scan_execution(config, image, *targets->front().plan, pixels));
}

}  // namespace

Result<BeamFront> coarse_search(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config,
                                std::vector<Beam> beams) {
    std::size_t k = 0, k_across = 0;
    for (const Beam& beam : beams) {
        k = std::max(k, scan_depth(compiled, level, beam));
        if (beam.rules == Rules::Adaptive) k_across = std::max(k_across, near_tie_placements(compiled, level, beam.config));
    }
    std::optional<AngleGrid> grid;
    if (config.rotation == RotationMode::Enabled) {
        auto found = compiled.angle_grid(level);
        if (!found) return std::unexpected(found.error());
        grid = *found;
    }
    auto peaks = grid ? scan_every_angle(image, compiled, *grid, level, config, k, k_across) : scan_unrotated(image, compiled, level, config, k);
    if (!peaks) return std::unexpected(peaks.error());
    std::vector<std::vector<Peak>> pools(beams.size());
    for (std::size_t b = 0; b < beams.size(); ++b) {
        take_peaks(beams[b], peaks->per_target, scan_depth(compiled, level, beams[b]), pools[b]);
        if (beams[b].rules == Rules::Adaptive) pools[b].insert(pools[b].end(), peaks->across.begin(), peaks->across.end());
    }
    return keep_candidates(std::move(beams), std::move(pools), compiled, level, grid ? &*grid : nullptr, Stage::Coarse);
}

}  // namespace quillet
