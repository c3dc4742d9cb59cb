// Bilinear rotation about the image centre with a validity mask. Positive angles turn the
// content clockwise on screen (x right, y down).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/image/image.hpp"

namespace quillet {

struct RotatedImage {
    OwnedImage image;                 // same size as the source
    std::vector<std::uint8_t> mask;   // width * height bytes: 1 where the 2x2 footprint was inside
};

// All arithmetic in 32-bit floats in a fixed order, so results are reproducible bit for bit.
// A pixel is valid exactly when its source position lies in [0, W-1) x [0, H-1) and, given a
// mask of the source's counted pixels (W * H bytes; empty when all count), every source pixel
// of non-zero weight counts: a masked template's turned copy mixes in none of its background.
RotatedImage rotate_u8_bilinear_masked(const ImageView& view, std::uint8_t fill_value, float angle_deg,
                                       std::span<const std::uint8_t> counted = {});

}  // namespace quillet
