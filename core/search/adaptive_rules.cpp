#include "core/search/adaptive_rules.hpp"

#include <algorithm>
#include <cmath>

#include "core/candidate/nms.hpp"
#include "core/util/saturating.hpp"

namespace quillet {

namespace {

// How many of the survivors, best first, lie within `margin` of the best, counting at least
// the first `least`.
std::size_t count_within_margin(const std::vector<Peak>& survivors, float margin, std::size_t least) {
    std::size_t n = std::min(least, survivors.size());
    while (n < survivors.size() && survivors[n].score >= survivors.front().score - margin) ++n;
    return n;
}

// The most candidates the phase margin keeps at `level` > 0: a coarse beam for each 1/32 of
// margin, at least one and at most kMaxBeamsInMargin. Level 1 keeps one coarse beam at most:
// level 0's windows cost four times its own, and a copy that lies badly on level 1's grid
// loses little there.
std::size_t most_in_margin(const MatchConfig& config, std::size_t level, float margin) {
    const std::size_t beams = level == 1 ? 1 : std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(margin * 32.0f)), 1, kMaxBeamsInMargin);
    return saturating_mul(beam_of(config, Stage::Coarse, level), beams);
}

std::size_t window_area(std::size_t radius) {
    const std::size_t side = saturating_add(saturating_mul(radius, std::size_t{2}), std::size_t{1});
    return saturating_mul(side, side);
}

// How many near-ties a stage at `level` keeps at most; none at level 0 or with SSD.
std::size_t near_ties_kept(const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config) {
    if (level == 0 || level >= compiled.phase_margins.size() || !traits(config.metric).phase_margin) return 0;
    const std::size_t windows = saturating_mul(saturating_mul(beam_of(config, Stage::Coarse, level), kNearTieBeams),
                                               window_area(config.roi_radius));
    return windows / window_area(window_of(Candidate{.near_tie = true}, config).radius);
}

// The pool's near-ties: placements best within kNearTieRadius that score at least `floor`; at
// most `most`, best first.
std::vector<Peak> near_ties(const std::vector<Peak>& pool, float floor, AngleNeighbourhood angles, std::size_t most) {
    std::vector<Peak> close(pool.begin(), std::ranges::find_if(pool, [&](const Peak& p) { return p.score < floor; }));
    return nms_2d(close, kNearTieRadius, angles, most);
}

}  // namespace

std::size_t near_tie_placements(const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config) {
    return placements_for_survivors(near_ties_kept(compiled, level, config), kNearTieRadius);
}

float near_tie_within(const CompiledTemplate& compiled, std::size_t level, Stage stage) {
    const float margin = level < compiled.phase_margins.size() ? compiled.phase_margins[level] : 1.0f;
    return margin + (stage == Stage::Coarse ? kMarginSlack : kRefineSlack);
}

Window window_of(const Candidate& c, const MatchConfig& config) {
    if (!c.near_tie) return Window{config.roi_radius, config.per_angle_topk, kMaxWindowMoves};
    const std::size_t radius = std::min(kNearTieRadius, config.roi_radius);
    if (c.level == 1) return Window{radius, config.per_angle_topk, kMaxWindowMoves};
    return Window{radius, window_area(radius), 0};
}

std::size_t beam_of(const MatchConfig& config, Stage stage, std::size_t level) {
    const bool wide = stage == Stage::Coarse || (config.rotation == RotationMode::Disabled && level > 1);
    return wide ? saturating_mul(config.beam_width, kCoarseBeamFactor) : config.beam_width;
}

std::size_t placements_for_survivors(std::size_t survivors, std::size_t radius) {
    return saturating_mul(survivors, window_area(radius));
}

std::size_t suppression_radius(const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config) {
    if (level == 0 || level >= compiled.num_levels()) return config.nms_radius;
    if (config.rotation == RotationMode::Enabled) return std::max<std::size_t>(1, config.nms_radius >> std::min<std::size_t>(level, 63));
    const OwnedImage& t = compiled.levels[level];
    return std::min(config.nms_radius, std::max<std::size_t>(1, std::min(t.width(), t.height()) / 2));
}

// Keeps by margin alone where candidates_from_pool's least is 1.
float pool_floor(const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config, Stage stage, std::size_t matches,
                 float best) {
    const bool by_margin = level > 0 && level < compiled.phase_margins.size() && traits(config.metric).phase_margin &&
                           stage == Stage::Refine && matches <= 1;
    return by_margin ? best - near_tie_within(compiled, level, stage) : kNoScore;
}

std::vector<Candidate> candidates_from_pool(std::vector<Peak> pool, const CompiledTemplate& compiled, std::size_t level,
                                            const MatchConfig& config, const PoseGrid* grid, Stage stage, std::size_t matches,
                                            bool by_place) {
    if (pool.empty()) return {};
    // Overlapping windows find the same placements: each is one candidate. With nms_radius 0
    // the copies would otherwise all survive, and the pool, and the next level's windows,
    // multiply level by level.
    if (!std::ranges::is_sorted(pool, ranks_before)) std::ranges::sort(pool, ranks_before);
    pool.erase(std::ranges::unique(pool).begin(), pool.end());
    // Level 0 gives the final matches: one per place, whatever the angles.
    const bool by_angle = grid && level > 0 && !by_place;
    const std::size_t radius = suppression_radius(compiled, level, config);
    const AngleNeighbourhood angles = by_angle ? AngleNeighbourhood{grid->angle_count(), 1} : AngleNeighbourhood{};
    const std::size_t beam = beam_of(config, stage, level);
    const auto& margins = compiled.phase_margins;
    std::vector<Peak> survivors;
    if (level == 0 || level >= margins.size() || !traits(config.metric).phase_margin) {
        survivors = nms_2d(pool, radius, angles, beam);
    } else {
        const std::size_t least = stage == Stage::Coarse || matches > 1 ? beam : 1;
        survivors = nms_2d(pool, radius, angles, std::max(most_in_margin(config, level, margins[level]), least));
        survivors.resize(count_within_margin(survivors, margins[level], least));
    }
    std::vector<Peak> ties;
    if (const std::size_t most = near_ties_kept(compiled, level, config); most > 0 && !survivors.empty())
        ties = near_ties(pool, survivors.front().score - near_tie_within(compiled, level, stage), angles, most);
    std::vector<Candidate> out;
    out.reserve(survivors.size() + ties.size());
    auto add = [&](const Peak& p, bool near_tie) {
        out.push_back(Candidate{level, p.x, p.y, p.pose, grid ? grid->angle_at(p.pose) : 0.0f,
                                grid ? grid->scale_at(p.pose) : 1.0f, p.score, near_tie});
    };
    for (std::size_t i = 0, j = 0; i < survivors.size() || j < ties.size();) {
        const bool tie = j < ties.size() && (i == survivors.size() || ranks_before(ties[j], survivors[i]));
        add(tie ? ties[j++] : survivors[i++], tie);
    }
    return out;
}

}  // namespace quillet
