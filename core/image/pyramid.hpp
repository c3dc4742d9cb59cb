// 2x2 box pyramids: level 0 is a packed copy of the input, each further level halves the last.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/image/image.hpp"

namespace quillet {

struct ImagePyramid {
    std::vector<OwnedImage> levels;  // never empty

    // Adds levels while the last one is at least 2x2, up to max(max_levels, 1) levels.
    static Result<ImagePyramid> build_u8(const ImageView& view, std::size_t max_levels);
};

// Integer 2x2 box average, rounding half up; odd last rows and columns are dropped.
Result<OwnedImage> downsample_u8_2x2_box(const ImageView& src);

// Halves a w x h mask (one byte per pixel, non-zero where valid) as downsample_u8_2x2_box halves
// its image: a reduced pixel is valid only where all four finer pixels are, so a level's valid
// pixels average valid pixels alone.
Result<std::vector<std::uint8_t>> downsample_mask_2x2_all(std::span<const std::uint8_t> mask, std::size_t w, std::size_t h);

}  // namespace quillet
