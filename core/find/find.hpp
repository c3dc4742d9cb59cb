// One call finds a model in a scene: what is searched (angles, region), how many matches, how
// good, how much they may overlap and until when, in one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/find/model.hpp"
#include "core/image/image.hpp"
#include "core/search/matcher.hpp"

namespace quillet {

// A rectangle of the scene, in pixels; a match belongs to it when its centre lies inside.
struct Region {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

enum class Wanted : std::uint8_t {
    Best,      // the best match
    Top,       // up to k matches at distinct places, best first
    AllAbove,  // every match at a distinct place that reaches min_score, at most kMaxMatches
};

// A search asked for every match above a score returns at most this many.
inline constexpr std::size_t kMaxMatches = 10'000;

struct SearchRequest {
    // The search settings; rotation follows the model, and config.deadline bounds the call.
    MatchConfig config;
    // Unset: the search's default for the best match, and a quarter of the template's smaller
    // side between several, so that their candidates lie on separate instances.
    std::optional<std::size_t> nms_radius;
    // Degrees (lo, hi), lo < hi; only with a model that searches angles.
    std::optional<std::pair<double, double>> angle_range;
    std::optional<Region> region;
    Wanted wanted = Wanted::Best;
    std::size_t k = 1;
    double max_overlap = kMaxOverlap;
};

// A match in the scene: the template's top-left corner, where the pose puts its centre at
// (x + (width - 1) / 2, y + (height - 1) / 2), turned by angle_deg and scaled by scale.
struct SceneMatch {
    double x = 0.0;
    double y = 0.0;
    float angle_deg = 0.0f;
    float score = 0.0f;
    float scale = 1.0f;
};

// Refuses a request no search of `model` can serve (InvalidRequest): a min_score above the
// metric's best score, AllAbove without a min_score, max_overlap outside [0, 1], an angle range
// for a model that does not turn.
Status check_request(const Model& model, const SearchRequest& request);

// The matches the request asks for, best first; empty when none reaches min_score. Every
// match's counted pixels lie in the scene, and no match's outline (corners or, with a mask,
// the hull of the counted pixels, posed) covers more than max_overlap of a better one's.
// NoCandidates without a min_score when the scene is flat wherever the template fits;
// TimedOut past the deadline; InvalidRequest for a region that holds no placement's centre,
// a min_score no score can reach, or AllAbove without a min_score.
Result<std::vector<SceneMatch>> find(const Model& model, const ImageView& scene, const SearchRequest& request);

// What the search's first scan weighs: the coarsest level it searches and the best score of
// each of its placements over the poses scanned there; a placement (row i, column j) puts the
// template's top-left corner at (j, i) * 2^level in the scene. The request's region is ignored.
Result<CoarseScores> coarse_scores(const Model& model, const ImageView& scene, const SearchRequest& request);

}  // namespace quillet
