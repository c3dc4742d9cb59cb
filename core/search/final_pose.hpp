// A level-0 candidate's final pose: sub-pixel position from parabolas through the scores of its
// four neighbours and, with poses, a sub-step angle and scale from the neighbouring grid poses.
#pragma once

#include "core/bank/compiled_template.hpp"
#include "core/search/records.hpp"

namespace quillet {

// Without rotation the level's plan is scored; with rotation (config.rotation) the rotated
// plans of the candidate's angle and of its two grid neighbours.
Result<Match> final_pose(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const Candidate& candidate,
                         const MatchConfig& config);

}  // namespace quillet
