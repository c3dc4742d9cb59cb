// Non-maximum suppression: thins a list of peaks so that no two survivors lie close together.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "core/candidate/topk.hpp"

namespace quillet {

// Pose indices of a grid of `count` angles (circular) at each of its scales (index / count):
// peaks more than `radius` steps apart in angle or in scale are different hypotheses and never
// suppress each other. With count 0 poses play no part.
struct AngleNeighbourhood {
    std::size_t count = 0;
    std::size_t radius = 0;
};

// Sorts `peaks` in place best first, then keeps each peak whose Chebyshev distance to every
// earlier survivor within its angle neighbourhood exceeds `radius`. Radius 0 keeps everything.
// Survivors come back best first; the first `limit` of them are found without looking further.
std::vector<Peak> nms_2d(std::vector<Peak>& peaks, std::size_t radius, AngleNeighbourhood angles = {},
                         std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace quillet
