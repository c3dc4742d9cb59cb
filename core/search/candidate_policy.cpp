/*
 * Answers each beam's questions by the alternative held in its rules: plain beams read
 * per_angle_topk peaks, filter by min_score, take no near-ties, ignore window moves and suppress
 * with nms_radius capped at beam_width; adaptive beams read deeper, take near-ties, use pool_floor
 * and keep through candidates_from_pool. keep_candidates then merges every beam's candidates into
 * one list, sorted best first with repeats dropped, and only after that records each beam's
 * members as indices into it, so the indices point into the final list.
 */
#include "core/search/candidate_policy.hpp"

#include <algorithm>

#include "core/candidate/nms.hpp"

namespace quillet {

namespace {

// Best first; a placement kept as a near-tie comes after the same placement kept by a beam.
bool listed_before(const Candidate& a, const Candidate& b) {
    const auto order = peak_cmp_desc(peak_of(a), peak_of(b));
    // When peak_cmp_desc ranks two candidates equal, the one not marked near_tie comes first
    // (false < true), so a placement kept both ways stays as two entries.
    return order != 0 ? order < 0 : a.near_tie < b.near_tie;
}

// Two candidates are the same entry when neither is listed before the other, that is equal by peak
// order and near_tie flag alike.
bool same_entry(const Candidate& a, const Candidate& b) { return !listed_before(a, b) && !listed_before(b, a); }

}  // namespace

std::vector<Peak> best_per_angle(std::span<const Peak> scanned, std::size_t k) {
    std::vector<Peak> best;
    std::size_t rank = 0;
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        // The rank restarts whenever the pose changes, so peaks must arrive grouped per pose, best
        // first; with k = 2, poses [0,0,0,1] keep positions 0, 1 and 3.
        rank = i > 0 && scanned[i].pose == scanned[i - 1].pose ? rank + 1 : 0;
        if (rank < k) best.push_back(scanned[i]);
    }
    return best;
}

std::size_t Beam::coarse_depth(const CompiledTemplate& compiled, std::size_t level) const {
    if (!std::holds_alternative<AdaptiveRules>(rules)) return config.per_angle_topk;
    const std::size_t distinct =
        config.rotation == RotationMode::Disabled ? beam_of(config, Stage::Coarse, level) : config.per_angle_topk;
    // The survivors are turned into the placements suppression must see (at radius 2 each survivor
    // can account for up to 25); the result is never below per_angle_topk.
    return std::max(config.per_angle_topk, placements_for_survivors(distinct, suppression_radius(compiled, level, config)));
}

bool Beam::takes_near_ties() const { return std::holds_alternative<AdaptiveRules>(rules); }

std::size_t Beam::near_tie_depth(const CompiledTemplate& compiled, std::size_t level) const {
    return takes_near_ties() ? near_tie_placements(compiled, level, config) : 0;
}

bool Beam::follows_moves() const { return std::holds_alternative<AdaptiveRules>(rules); }

float Beam::pool_floor(const CompiledTemplate& compiled, std::size_t level, float best) const {
    const auto* adaptive = std::get_if<AdaptiveRules>(&rules);
    // Plain beams keep by count, so any score can change what they keep and no floor applies.
    return adaptive ? quillet::pool_floor(compiled, level, config, Stage::Refine, adaptive->matches, best) : kNoScore;
}

void Beam::take(std::span<const Peak> scanned, std::size_t k, std::vector<Peak>& pool, float floor) const {
    // The stricter of the two bounds wins: with floor kNoScore and min_score 0.5, a plain beam
    // takes nothing below 0.5.
    const float least = std::max(floor, std::holds_alternative<PlainRules>(rules) ? config.min_score : kNoScore);
    for (const Peak& p : best_per_angle(scanned, k))
        if (p.score >= least) pool.push_back(p);
}

std::vector<Candidate> Beam::keep(std::vector<Peak> pool, const CompiledTemplate& compiled, std::size_t level, const PoseGrid* grid,
                                  Stage stage) const {
    if (const auto* adaptive = std::get_if<AdaptiveRules>(&rules))
        return candidates_from_pool(std::move(pool), compiled, level, config, grid, stage, adaptive->matches, adaptive->by_place);
    std::vector<Candidate> kept;
    // The first beam_width survivors of suppression with nms_radius; without a grid, angle 0 and
    // scale 1.
    for (const Peak& p : nms_2d(pool, config.nms_radius, {}, config.beam_width))
        kept.push_back(Candidate{level, p.x, p.y, p.pose, grid ? grid->angle_at(p.pose) : 0.0f,
                                 grid ? grid->scale_at(p.pose) : 1.0f, p.score});
    return kept;
}

BeamFront keep_candidates(std::vector<Beam> beams, std::vector<std::vector<Peak>> pools, const CompiledTemplate& compiled,
                          std::size_t level, const PoseGrid* grid, Stage stage) {
    std::vector<std::vector<Candidate>> kept;
    BeamFront front;
    for (std::size_t b = 0; b < beams.size(); ++b) {
        kept.push_back(beams[b].keep(std::move(pools[b]), compiled, level, grid, stage));
        front.candidates.insert(front.candidates.end(), kept.back().begin(), kept.back().end());
    }
    // A placement has one score on a level, whichever beam found it.
    std::ranges::sort(front.candidates, listed_before);
    // Sorting first puts equal entries next to each other, which unique needs to drop all repeats.
    front.candidates.erase(std::ranges::unique(front.candidates, same_entry).begin(), front.candidates.end());
    for (std::size_t b = 0; b < beams.size(); ++b) {
        beams[b].members.clear();
        for (const Candidate& c : kept[b])
            beams[b].members.push_back(
                static_cast<std::size_t>(std::ranges::lower_bound(front.candidates, c, listed_before) - front.candidates.begin()));
    }
    front.beams = std::move(beams);
    return front;
}

}  // namespace quillet
