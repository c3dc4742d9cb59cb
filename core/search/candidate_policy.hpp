// How each beam of a search keeps candidates: one object the stages ask, whichever rules it
// follows. Several beams are searched side by side over shared scans, each by one rule set: the
// plain rules (every scan's best per_angle_topk per pose, suppression with nms_radius whatever
// the poses, the first beam_width, nothing below min_score on any level), or the adaptive rules
// of adaptive_rules.hpp, which usually keep more and better but in rare configurations drop
// what the plain rules keep. Carrying both, the search is never worse than the plain rules alone.
#pragma once

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/candidate/topk.hpp"
#include "core/search/adaptive_rules.hpp"
#include "core/search/records.hpp"

namespace quillet {

struct PlainRules {};

struct AdaptiveRules {
    std::size_t matches = 1;  // how many matches the beam keeps candidates for
    // Whether, with rotation, the beam suppresses by place on every level, whatever the angles,
    // instead of only within one angle step above level 0.
    bool by_place = false;
};

struct Beam {
    std::variant<PlainRules, AdaptiveRules> rules;
    // The search's configuration, with the beam's own beam_width and per_angle_topk; beams of
    // one search differ in nothing else.
    MatchConfig config;
    // The beam's candidates, as indices into the level's list. The plain rules can keep one
    // placement twice (with nms_radius 0, windows that overlap find it twice), and do.
    std::vector<std::size_t> members;

    // How many peaks per pose the beam reads from the coarse scan of `level`. The plain rules
    // read per_angle_topk. The adaptive ones read more: without rotation one scan feeds the
    // whole beam, and its best per_angle_topk placements alone, mostly neighbours of one peak,
    // could not fill it; with rotation each pose keeps enough placements for per_angle_topk
    // distinct peaks, or the right place, second at its angle behind a look-alike, would be lost.
    std::size_t coarse_depth(const CompiledTemplate& compiled, std::size_t level) const;
    // Whether the coarse scan's near-ties across poses (with rotation) join the beam's pool.
    bool takes_near_ties() const;
    // How many placements of every pose together the coarse scan of `level` keeps for them.
    std::size_t near_tie_depth(const CompiledTemplate& compiled, std::size_t level) const;
    // Whether the beam reads a refinement window's peaks after the window's moves, or those of
    // its first scan.
    bool follows_moves() const;
    // The least score a peak of a refinement pool whose best scores `best` needs to change what
    // the beam keeps at `level` (adaptive_rules.hpp, pool_floor); kNoScore where any can.
    float pool_floor(const CompiledTemplate& compiled, std::size_t level, float best) const;
    // The peaks the beam takes from one scan, appended to `pool`: the best k per pose not below
    // `floor` and, under the plain rules, not below min_score.
    void take(std::span<const Peak> scanned, std::size_t k, std::vector<Peak>& pool, float floor = kNoScore) const;
    // The beam's candidates from its pool. `grid` is the level's pose grid with poses, null
    // without.
    std::vector<Candidate> keep(std::vector<Peak> pool, const CompiledTemplate& compiled, std::size_t level, const PoseGrid* grid,
                                Stage stage) const;
};

// One level of the search: every beam's candidates, each placement once, and once more when
// it is also a near-tie (whose window at the next level differs).
struct BeamFront {
    std::vector<Candidate> candidates;  // distinct (x, y, pose, near_tie), best first
    std::vector<Beam> beams;
};

// The best k per pose of a scan's peaks. They come per pose, best first, so these are exactly
// the peaks a scan keeping k would return.
std::vector<Peak> best_per_angle(std::span<const Peak> scanned, std::size_t k);

// Each beam's candidates from its pool, and the level's list of them all. `grid` is the
// level's pose grid with poses, null without.
BeamFront keep_candidates(std::vector<Beam> beams, std::vector<std::vector<Peak>> pools, const CompiledTemplate& compiled,
                          std::size_t level, const PoseGrid* grid, Stage stage);

}  // namespace quillet
