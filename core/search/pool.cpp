#include "core/search/pool.hpp"

#include <algorithm>

#include "core/candidate/nms.hpp"
#include "core/util/trace.hpp"

namespace quillet {

Result<std::vector<ScanTarget>> rotation_targets(const CompiledTemplate& compiled, std::size_t level,
                                                 const std::vector<std::size_t>& angles, bool parallel) {
    std::vector<Result<const RotatedTemplate*>> built(angles.size());
    auto build = [&](std::size_t i) { built[i] = compiled.rotated(level, angles[i]); };
    if (parallel) {
        tbb::parallel_for(std::size_t{0}, angles.size(), build);
    } else {
        for (std::size_t i = 0; i < angles.size(); ++i) build(i);
    }
    std::vector<ScanTarget> targets;
    targets.reserve(angles.size());
    for (std::size_t i = 0; i < angles.size(); ++i) {
        if (!built[i]) return std::unexpected(built[i].error());
        targets.push_back(ScanTarget{&(*built[i])->plan, angles[i]});
    }
    return targets;
}

std::size_t beam_of(const MatchConfig& config, Stage stage) {
    if (stage == Stage::Refine) return config.beam_width;
    std::size_t beam = 0;
    return __builtin_mul_overflow(config.beam_width, kCoarseBeamFactor, &beam) ? config.beam_width : beam;
}

std::vector<Candidate> candidates_from_pool(std::vector<Peak> pool, std::size_t level, const MatchConfig& config,
                                            const AngleGrid* grid, Stage stage) {
    const std::string_view event_name = stage == Stage::Coarse ? "coarse_candidates" : "refined_candidates";
    if (pool.empty()) return {};
    // Level 0 gives the final matches: one per place, whatever the angles.
    const bool by_angle = grid && level > 0;
    auto survivors = nms_2d(pool, config.nms_radius, by_angle ? AngleNeighbourhood{grid->count, 1} : AngleNeighbourhood{});
    survivors.resize(std::min(survivors.size(), beam_of(config, stage)));
    std::vector<Candidate> out;
    out.reserve(survivors.size());
    for (const Peak& p : survivors)
        out.push_back(Candidate{level, p.x, p.y, p.angle_idx, grid ? grid->angle_at(p.angle_idx) : 0.0f, p.score});
    trace::event(event_name, {{"count", std::uint64_t{out.size()}}});
    return out;
}

}  // namespace quillet
