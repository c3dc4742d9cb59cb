/*
 * Turns a level's scan results into search candidates. It builds the scan targets for a set of
 * angles and sets how many candidates a stage keeps. It then thins a pool of peaks by non-maximum
 * suppression down to that many before recording them.
 */
#include "core/search/pool.hpp"

#include <algorithm>
#include <limits>

#include "core/candidate/nms.hpp"
#include "core/util/trace.hpp"

namespace quillet {

Result<std::vector<ScanTarget>> rotation_targets(const CompiledTemplate& compiled, std::size_t level,
                                                 const std::vector<std::size_t>& angles, bool parallel) {
    return map_indexed<ScanTarget>(angles.size(), parallel, [&](std::size_t i) -> Result<ScanTarget> {
        auto rotated = compiled.rotated(level, angles[i]);
        if (!rotated) return std::unexpected(rotated.error());
        return ScanTarget{&(*rotated)->plan, angles[i]};
    });
}

std::size_t beam_of(const MatchConfig& config, Stage stage) {
    if (stage == Stage::Refine) return config.beam_width;
    std::size_t beam = 0;
    // The coarse stage keeps kCoarseBeamFactor times the beam. If that product overflows, the
    // limit saturates to the largest size_t, so the resize below keeps every survivor.
    return __builtin_mul_overflow(config.beam_width, kCoarseBeamFactor, &beam) ? std::numeric_limits<std::size_t>::max() : beam;
}

std::vector<Candidate> candidates_from_pool(std::vector<Peak> pool, std::size_t level, const MatchConfig& config,
                                            const AngleGrid* grid, Stage stage) {
    const std::string_view event_name = stage == Stage::Coarse ? "coarse_candidates" : "refined_candidates";
    if (pool.empty()) return {};
    // Level 0 gives the final matches: one per place, whatever the angles.
    const bool by_angle = grid && level > 0;
    // Peaks are suppressed within nms_radius. Above level 0 with a grid, the angle neighbourhood
    // is built from the grid's count; otherwise the default neighbourhood applies.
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
