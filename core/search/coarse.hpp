// The coarse search: every placement of the coarsest searched level, without or with rotation.
#pragma once

#include <cstddef>
#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/kernel/kernel.hpp"
#include "core/search/candidate_policy.hpp"
#include "core/search/records.hpp"

namespace quillet {

// What the coarse search scans at `level`: the level's plan without rotation; with it, the
// plan of every pose of the level's grid near the configured arc (built on first use).
Result<std::vector<ScanTarget>> coarse_targets(const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config);

// One scan of the level's plan or, with rotation, of every angle of the level's grid
// together, deep enough for every beam; placement rows go to the worker pool when `config`
// is parallel. Serial and parallel give the same candidates.
Result<BeamFront> coarse_search(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config,
                                std::vector<Beam> beams);

// The best score of each placement over every plan the coarse search scans, row after row:
// what competes with the copy before any candidate is kept. kNoScore where no plan scores.
struct ScoreMap {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<float> scores;
};

// The score map of `image` at `level`, from the same scans as coarse_search, a row of
// placements at a time (rows on the worker pool when `config` is parallel and the scan pays
// for it). Empty when the arc holds no angle of the grid; RoiOutOfBounds when the template is
// larger than the image.
Result<ScoreMap> coarse_score_map(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                  const MatchConfig& config);

}  // namespace quillet
