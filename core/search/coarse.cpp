#include "core/search/coarse.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/kernel/kernel.hpp"
#include "core/search/beam.hpp"
#include "core/search/stage_scans.hpp"

namespace quillet {

namespace {

using Peaks = Result<std::vector<Peak>>;

// Whether some scan kept its k best placements (k peaks at one angle) all at or above `floor`:
// more placements within the floor may lie beyond them.
bool filled_above(const std::vector<Peak>& peaks, std::size_t k, float floor) {
    std::unordered_map<std::size_t, std::size_t> above;
    return std::ranges::any_of(peaks, [&](const Peak& p) { return p.score >= floor && ++above[p.angle_idx] >= k; });
}

// The pool of `scan` (a function of the scan parameters) with `params`, for the beam. When the
// near-ties may reach beyond it, the level is scanned again for the placements within their
// floor only, as many per scan as near_tie_placements allows; the pool keeps both (candidates
// are made once per placement). Asking every scan for that many at once would rank tens of
// thousands of placements on smooth content, most of them far below the best.
template <class Scan>
Peaks with_near_ties(Scan&& scan, ScanParams params, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config,
                     std::size_t scans) {
    auto pool = scan(params);
    const std::size_t wanted = near_tie_placements(compiled, level, config, scans);
    if (!pool || pool->empty() || wanted <= params.k) return pool;
    const float floor = near_tie_floor(compiled, level, std::ranges::max(*pool, {}, &Peak::score).score);
    if (!filled_above(*pool, params.k, floor)) return pool;
    params.k = wanted;
    params.min_score = floor;
    auto more = scan(params);
    if (!more) return more;
    pool->insert(pool->end(), more->begin(), more->end());
    return pool;
}

Peaks scan_unrotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config) {
    const auto& plans = compiled.plans;
    if (level >= plans.size()) return fail(err::IndexOutOfBounds{level, plans.size(), "level"});
    // One scan feeds the whole beam: its best per_angle_topk placements alone, mostly
    // neighbours of one peak, could not fill it.
    ScanParams params = scan_params(config);
    params.k = std::max(config.per_angle_topk, placements_for_survivors(beam_of(config, Stage::Coarse, level),
                                                                        suppression_radius(compiled, level, config)));
    const Execution execution = full_scan_execution(config, image, plans[level], plans[level].n);
    auto scan = [&](const ScanParams& p) { return scan_range(image, plans[level], p, ScanRegion::full(), execution); };
    return with_near_ties(scan, params, compiled, level, config, 1);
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
    std::uint64_t pixels = 0;
    for (const ScanTarget& t : *targets) pixels += t.plan->n;
    const Execution execution = full_scan_execution(config, image, *targets->front().plan, pixels);
    auto scan = [&](const ScanParams& p) { return scan_range(image, *targets, p, ScanRegion::full(), execution); };
    return with_near_ties(scan, params, compiled, level, config, targets->size());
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
