/*
 * Builds image pyramids by repeated 2x2 box averaging and halves validity masks to match them.
 * build_u8 copies the view as level 0, then feeds each level's view to downsample_u8_2x2_box.
 * downsample_mask_2x2_all applies the same halving to a packed mask.
 */
#include "core/image/pyramid.hpp"

#include <algorithm>

namespace quillet {

Result<ImagePyramid> ImagePyramid::build_u8(const ImageView& view, std::size_t max_levels) {
    // A max_levels of 0 still yields level 0.
    const std::size_t limit = std::max<std::size_t>(max_levels, 1);
    ImagePyramid pyramid;
    pyramid.levels.push_back(QUILLET_TRY(OwnedImage::from_view(view)));
    while (pyramid.levels.size() < limit) {
        const OwnedImage& last = pyramid.levels.back();
        // Stops once either side is below 2. A 5x3 input with four levels allowed gives 5x3 and
        // 2x1, then stops.
        if (last.width() < 2 || last.height() < 2) break;
        pyramid.levels.push_back(QUILLET_TRY(downsample_u8_2x2_box(last.view())));
    }
    return pyramid;
}

Result<OwnedImage> downsample_u8_2x2_box(const ImageView& src) {
    const std::size_t w = src.width, h = src.height;
    if (w <= 1 || h <= 1) return fail(err::InvalidDimensions{w, h});
    // Floor division drops the odd last column and row: 5x3 becomes 2x1.
    const std::size_t ow = w / 2, oh = h / 2;
    auto n = checked_area(ow, oh);
    if (!n) return fail(err::InvalidDimensions{ow, oh});
    std::vector<std::uint8_t> out(*n);
    for (std::size_t y = 0; y < oh; ++y) {
        auto top = src.row(2 * y);
        auto bottom = src.row(2 * y + 1);
        if (!top || !bottom) fatal("row of a validated view lies inside its buffer");
        std::uint8_t* dst = out.data() + y * ow;
        for (std::size_t x = 0; x < ow; ++x) {
            const unsigned a = (*top)[2 * x], b = (*top)[2 * x + 1];
            const unsigned c = (*bottom)[2 * x], d = (*bottom)[2 * x + 1];
            // +2 rounds the quarter half up.
            dst[x] = static_cast<std::uint8_t>((a + b + c + d + 2) >> 2);
        }
    }
    // create checks again that the buffer is exactly ow * oh bytes.
    return OwnedImage::create(std::move(out), ow, oh);
}

Result<std::vector<std::uint8_t>> downsample_mask_2x2_all(std::span<const std::uint8_t> mask, std::size_t w, std::size_t h) {
    auto area = checked_area(w, h);
    if (!area) return fail(err::InvalidDimensions{w, h});
    if (mask.size() < *area) return fail(err::BufferTooSmall{*area, mask.size()});
    // The mask must be packed at exactly w * h bytes, since rows are addressed at y * w without a
    // stride.
    if (mask.size() > *area || h < 2 || w < 2) return fail(err::InvalidDimensions{w, h});
    const std::size_t ow = w / 2, oh = h / 2;
    std::vector<std::uint8_t> out(ow * oh);
    for (std::size_t y = 0; y < oh; ++y) {
        const std::uint8_t* top = mask.data() + 2 * y * w;
        const std::uint8_t* bottom = top + w;
        for (std::size_t x = 0; x < ow; ++x) {
            // A single zero among the four pixels makes the reduced pixel invalid. Valid outputs
            // are stored as 1 whatever non-zero values the input held.
            const bool all = top[2 * x] && top[2 * x + 1] && bottom[2 * x] && bottom[2 * x + 1];
            out[y * ow + x] = all ? 1 : 0;
        }
    }
    return out;
}

}  // namespace quillet
