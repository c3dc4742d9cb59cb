// The coarse search: every placement of the coarsest searched level, without or with rotation.
#pragma once

#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/search/records.hpp"

namespace quillet {

// One scan of the level's plan or, with rotation, of every angle of the level's grid
// together; placement rows go to the worker pool when the configuration is parallel. Serial
// and parallel give the same candidates.
Result<std::vector<Candidate>> coarse_search(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                             const MatchConfig& config);

}  // namespace quillet
