/*
 * Turns each beam's pool into its kept peaks and merges them into one level list. A beam under the
 * plain rules suppresses with nms_radius and keeps at most beam_width peaks; an adaptive beam goes
 * through candidates_from_pool and its candidates are turned back into peaks. keep_candidates
 * gathers every beam's peaks, sorts them by ranks_before and drops repeats, so each placement
 * appears once, and only then records each beam's members as positions in that list.
 */
#include "core/search/beams.hpp"

#include <algorithm>

#include "core/candidate/nms.hpp"

namespace quillet {

namespace {

Peak peak_of(const Candidate& c) { return Peak{c.x, c.y, c.angle_idx, c.score}; }

std::vector<Peak> kept_by(Beam& beam, std::vector<Peak> pool, const CompiledTemplate& compiled, std::size_t level,
                          const AngleGrid* grid, Stage stage) {
    const MatchConfig& config = beam.config;
    if (beam.rules == Rules::Plain) return nms_2d(pool, config.nms_radius, {}, config.beam_width);
    std::vector<Peak> kept;
    for (const Candidate& c : candidates_from_pool(std::move(pool), compiled, level, config, grid, stage, beam.matches))
        kept.push_back(peak_of(c));
    return kept;
}

}  // namespace

std::vector<Peak> best_per_angle(std::span<const Peak> scanned, std::size_t k) {
    std::vector<Peak> best;
    std::size_t rank = 0;
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        // The rank restarts at 0 whenever angle_idx changes, so this relies on peaks arriving
        // grouped per angle, best first. With angles [0,0,0,1,1] and k = 2 it keeps positions 0,
        // 1, 3 and 4.
        rank = i > 0 && scanned[i].angle_idx == scanned[i - 1].angle_idx ? rank + 1 : 0;
        if (rank < k) best.push_back(scanned[i]);
    }
    return best;
}

void take_peaks(const Beam& beam, std::span<const Peak> scanned, std::size_t k, std::vector<Peak>& pool) {
    // Only plain beams drop peaks below min_score; kNoScore lets every peak of an adaptive beam
    // through.
    const float least = beam.rules == Rules::Plain ? beam.config.min_score : kNoScore;
    for (const Peak& p : best_per_angle(scanned, k))
        if (p.score >= least) pool.push_back(p);
}

BeamFront keep_candidates(std::vector<Beam> beams, std::vector<std::vector<Peak>> pools, const CompiledTemplate& compiled,
                          std::size_t level, const AngleGrid* grid, Stage stage) {
    std::vector<std::vector<Peak>> kept;
    std::vector<Peak> all;
    for (std::size_t b = 0; b < beams.size(); ++b) {
        kept.push_back(kept_by(beams[b], std::move(pools[b]), compiled, level, grid, stage));
        all.insert(all.end(), kept.back().begin(), kept.back().end());
    }
    // A placement has one score on a level, whichever beam found it.
    std::ranges::sort(all, ranks_before);
    all.erase(std::ranges::unique(all).begin(), all.end());
    BeamFront front;
    front.candidates.reserve(all.size());
    for (const Peak& p : all)
        front.candidates.push_back(Candidate{level, p.x, p.y, p.angle_idx, grid ? grid->angle_at(p.angle_idx) : 0.0f, p.score});
    for (std::size_t b = 0; b < beams.size(); ++b) {
        beams[b].members.clear();
        for (const Peak& p : kept[b])
            beams[b].members.push_back(static_cast<std::size_t>(std::ranges::lower_bound(all, p, ranks_before) - all.begin()));
    }
    front.beams = std::move(beams);
    return front;
}

}  // namespace quillet
