// Level refinement: candidates of level + 1 carried to `level` through small windows around
// their doubled positions and, with rotation, the nearby angles of the finer grid.
#pragma once

#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/search/candidate_policy.hpp"
#include "core/search/records.hpp"

namespace quillet {

// Every beam's candidates carried to `level`. One task per distinct window, on the worker pool
// when `config` is parallel; serial and parallel give the same candidates. With `best_only`, on
// level 0 only the first candidate is sure: candidates that score below it may be missing.
Result<BeamFront> refine_to_finer_level(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                        const BeamFront& front, const MatchConfig& config, bool best_only = false);

}  // namespace quillet
