// The matcher: a shared compiled template plus a configuration, running the coarse-to-fine
// search. Immutable; one matcher may serve several threads.
#pragma once

#include <memory>
#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/image/image.hpp"
#include "core/image/pyramid.hpp"
#include "core/search/coarse.hpp"
#include "core/search/records.hpp"

namespace quillet {

// The coarsest level a search of an image scans, and the best score of each of its placements
// there over the angles (and scales) it scans.
struct CoarseScores {
    std::size_t level = 0;
    ScoreMap map;
};

class Matcher {
public:
    // Takes the compiled template into a new shared handle, with the default configuration.
    explicit Matcher(CompiledTemplate compiled);
    // Shares an existing handle; the compiled template is not copied.
    Matcher(std::shared_ptr<const CompiledTemplate> compiled, MatchConfig config);

    const MatchConfig& config() const { return config_; }
    const std::shared_ptr<const CompiledTemplate>& compiled() const { return compiled_; }

    // The best match.
    Result<Match> match_image(const ImageView& image) const;
    // Up to k matches, best score first.
    Result<std::vector<Match>> match_image_topk(const ImageView& image, std::size_t k) const;
    // The level-0 candidates of the coarse-to-fine search for `matches` matches, every beam's
    // (candidate_policy.hpp), each placement once, best first; `config` is not validated here. With
    // `best_only`, only the first is sure: candidates that score below it may be missing.
    Result<std::vector<Candidate>> match_candidates_with_cfg(const ImageView& image, const MatchConfig& config,
                                                             std::size_t matches = 1, bool best_only = false) const;
    // The exact score of the level-0 placement at a pose of its grid (the level's plan without
    // rotation); RoiOutOfBounds for a placement off the image.
    Result<float> score_at(const ImageView& image, const GridPose& at) const;
    // What the coarse search of `image` weighs: its coarsest level and that level's score map.
    Result<CoarseScores> coarse_scores(const ImageView& image) const;

private:
    // The image's pyramid down to the coarsest level the search uses: the template's levels, at
    // most max_image_levels.
    Result<ImagePyramid> search_pyramid(const ImageView& image, const MatchConfig& config) const;

    std::shared_ptr<const CompiledTemplate> compiled_;
    MatchConfig config_;
};

}  // namespace quillet
