// The template image a caller wants to find: an owned, tightly packed grayscale image, and
// which of its pixels count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/image/image.hpp"

namespace quillet {

// A template level with fewer counted pixels cannot tell placements apart: a mask must keep at
// least this many at level 0, and a level other than level 0 may be the coarsest only with as
// many (rotated: at every angle).
inline constexpr std::size_t kMinCoarsestPixels = 32;

class Template {
public:
    // Same checks as OwnedImage::create; a longer buffer is refused, not truncated.
    static Result<Template> create(std::vector<std::uint8_t> data, std::size_t width, std::size_t height);
    // Only the pixels whose mask byte (width * height bytes) is non-zero count. A mask that keeps
    // fewer than kMinCoarsestPixels is refused as SparseMask; one that keeps every pixel is none.
    static Result<Template> create_masked(std::vector<std::uint8_t> data, std::vector<std::uint8_t> mask, std::size_t width,
                                          std::size_t height);

    std::size_t width() const { return image_.width(); }
    std::size_t height() const { return image_.height(); }
    ImageView view() const { return image_.view(); }
    // One byte per pixel, non-zero where it counts; empty when every pixel counts.
    std::span<const std::uint8_t> mask() const { return mask_; }

private:
    Template(OwnedImage image, std::vector<std::uint8_t> mask) : image_(std::move(image)), mask_(std::move(mask)) {}
    OwnedImage image_;
    std::vector<std::uint8_t> mask_;
};

}  // namespace quillet
