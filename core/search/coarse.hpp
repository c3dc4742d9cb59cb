// The coarse search: every placement of the coarsest searched level, without or with rotation.
#pragma once

#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/search/records.hpp"

namespace quillet {

// Without rotation one scan of the level's plan, its placement rows on the worker pool when
// the configuration is parallel; with rotation one scan per angle of the level's grid, the
// angles on the worker pool when parallel. Serial and parallel give the same candidates.
Result<std::vector<Candidate>> coarse_search(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                             const MatchConfig& config);

}  // namespace quillet
