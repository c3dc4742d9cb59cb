// Resizing a template about its centre, on a canvas of its own size, with a validity mask.
#pragma once

#include <cstdint>
#include <span>

#include "core/image/image.hpp"
#include "core/template/rotate.hpp"

namespace quillet {

// The template scaled by `scale` (> 0) about its centre ((W - 1) / 2, (H - 1) / 2): output pixel
// x samples source position (x - cx) / scale + cx. Each axis weighs the source pixels within k
// of that position by 1 - distance / k, k = max(1, 1 / scale), normalised: linear
// interpolation when enlarging, an average over the pixels a shrunk pixel covers when
// shrinking, so fine texture is not aliased. At scale 1 every pixel is its own source. A pixel
// is valid when every source pixel of non-zero weight lies in the image and, given a mask of
// counted pixels (W * H bytes; empty when all count), counts. All arithmetic in 32-bit floats
// in a fixed order.
RotatedImage scale_u8_masked(const ImageView& view, std::span<const std::uint8_t> counted, float scale);

}  // namespace quillet
