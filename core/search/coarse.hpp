// The coarse search: every placement of the coarsest searched level, without or with rotation.
#pragma once

#include <vector>

#include "core/bank/compiled_template.hpp"
#include "core/search/beams.hpp"
#include "core/search/records.hpp"

namespace quillet {

// One scan of the level's plan or, with rotation, of every angle of the level's grid
// together, deep enough for every beam; placement rows go to the worker pool when `config`
// is parallel. Serial and parallel give the same candidates.
Result<BeamFront> coarse_search(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const MatchConfig& config,
                                std::vector<Beam> beams);

}  // namespace quillet
