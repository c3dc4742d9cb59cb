/*
 * Wraps a packed grayscale buffer, optionally with a mask, as a Template. A mask that keeps every
 * pixel is stored empty, so an empty mask() always means that all pixels count. A mask with too
 * few counted pixels is refused.
 */
#include "core/template/template.hpp"

#include <algorithm>

namespace quillet {

Result<Template> Template::create(std::vector<std::uint8_t> data, std::size_t width, std::size_t height) {
    return Template(QUILLET_TRY(OwnedImage::create(std::move(data), width, height)), {});
}

Result<Template> Template::create_masked(std::vector<std::uint8_t> data, std::vector<std::uint8_t> mask, std::size_t width,
                                         std::size_t height) {
    OwnedImage image = QUILLET_TRY(OwnedImage::create(std::move(data), width, height));
    const std::size_t n = image.data().size();
    if (mask.size() < n) return fail(err::BufferTooSmall{n, mask.size()});
    if (mask.size() > n) return fail(err::InvalidDimensions{width, height});
    // Non-zero bytes count, whatever their value.
    const auto counted = static_cast<std::size_t>(std::ranges::count_if(mask, [](std::uint8_t m) { return m != 0; }));
    // The full-mask test comes before the sparse test. A 4 x 4 template whose mask keeps all 16
    // pixels is therefore accepted with no mask, not refused as sparse.
    if (counted == n) mask.clear();
    else if (counted < kMinCoarsestPixels) return fail(err::SparseMask{counted, kMinCoarsestPixels});
    return Template(std::move(image), std::move(mask));
}

}  // namespace quillet
