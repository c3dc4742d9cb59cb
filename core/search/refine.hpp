// Level refinement: candidates of level + 1 carried to `level` through small windows around
// their doubled positions and, with rotation, the nearby angles of the finer grid.
#pragma once

#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/search/records.hpp"

namespace quillet {

// One task per candidate, on the worker pool when the configuration is parallel; serial and
// parallel give the same candidates. `matches` is how many matches the search is for; it
// decides how many candidates the level keeps (candidates_from_pool).
Result<std::vector<Candidate>> refine_to_finer_level(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                                     const std::vector<Candidate>& candidates, const MatchConfig& config,
                                                     std::size_t matches);

}  // namespace quillet
