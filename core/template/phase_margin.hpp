// How far an exact copy's score can fall on a coarse level because of where the copy lies on
// that level's pixel grid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/image/image.hpp"

namespace quillet {

// One margin per level, from the template's own pixels. A level-l pixel averages a block of
// 2^l x 2^l template pixels, and a copy in an image lies at any offset (dx, dy) within such a
// block: the image's level then holds the template's block means taken at that offset. Level
// l's margin is 1 minus the lowest ZNCC, over every offset, between the template's block means
// at that offset and at the nearest aligned position (the offset itself or one block on, in
// each axis), over the blocks both grids cover. Smooth templates keep a margin near 0; fine
// texture, whose blocks change with the offset, approaches 1. Level 0 has margin 0, and a
// level too small to compare two blocks the largest margin, 1. Large templates compare the
// middle 64 x 64 blocks, at offsets a multiple of 1/8 of a level pixel. With a mask of the
// counted pixels (empty when all count), only pairs of blocks whose pixels all count compare.
std::vector<float> phase_margins(const ImageView& tpl, std::size_t num_levels, std::span<const std::uint8_t> counted = {});

}  // namespace quillet
