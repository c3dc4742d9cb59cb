// Several beams searched side by side over shared scans. Each beam keeps candidates by one
// rule set: the plain rules (every scan's best per_angle_topk per angle, suppression with
// nms_radius whatever the angles, the first beam_width), or the adaptive rules of beam.hpp,
// which usually keep more and better but in rare configurations drop what the plain rules
// keep. Carrying both, the search is never worse than the plain rules alone.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/candidate/topk.hpp"
#include "core/search/beam.hpp"
#include "core/search/records.hpp"

namespace quillet {

enum class Rules { Plain, Adaptive };

struct Beam {
    Rules rules = Rules::Plain;
    // The search's configuration, with the beam's own beam_width and per_angle_topk; beams of
    // one search differ in nothing else.
    MatchConfig config;
    std::size_t matches = 1;  // how many matches the adaptive rules keep candidates for
    // Whether, with rotation, the adaptive rules suppress by place on every level, whatever the
    // angles, instead of only within one angle step above level 0.
    bool by_place = false;
    // The beam's candidates, as indices into the level's list. The plain rules can keep one
    // placement twice (with nms_radius 0, windows that overlap find it twice), and do.
    std::vector<std::size_t> members;
};

// One level of the search: every beam's candidates, each placement once, and once more when
// it is also a near-tie (whose window at the next level differs).
struct BeamFront {
    std::vector<Candidate> candidates;  // distinct (x, y, angle_idx, near_tie), best first
    std::vector<Beam> beams;
};

// The best k per angle of a scan's peaks. They come per angle, best first, so these are
// exactly the peaks a scan keeping k would return.
std::vector<Peak> best_per_angle(std::span<const Peak> scanned, std::size_t k);

// The peaks a beam takes from one scan, appended to `pool`: the best k per angle not below
// `floor` and, under the plain rules, not below min_score.
void take_peaks(const Beam& beam, std::span<const Peak> scanned, std::size_t k, std::vector<Peak>& pool, float floor = kNoScore);

// Each beam's candidates from its pool by its rules, and the level's list of them all. `grid`
// is the level's angle grid with rotation, null without.
BeamFront keep_candidates(std::vector<Beam> beams, std::vector<std::vector<Peak>> pools, const CompiledTemplate& compiled,
                          std::size_t level, const AngleGrid* grid, Stage stage);

}  // namespace quillet
