/*
 * Checks image dimensions and buffer lengths using multiplication and addition that report
 * overflow. Strided read-only views and packed owned images are built this way. Owned images are
 * filled either from a buffer of exactly width * height bytes or by copying a view row by row.
 */
#include "core/image/image.hpp"

#include <algorithm>

namespace quillet {

std::optional<std::size_t> checked_area(std::size_t w, std::size_t h) {
    std::size_t n = 0;
    // Returns nullopt when the product does not fit in size_t.
    if (__builtin_mul_overflow(w, h, &n)) return std::nullopt;
    return n;
}

Result<std::size_t> required_len(std::size_t width, std::size_t height, std::size_t stride) {
    if (width == 0 || height == 0) return fail(err::InvalidDimensions{width, height});
    if (stride < width) return fail(err::InvalidStride{width, stride});
    std::size_t rows = 0, needed = 0;
    // The last row needs only `width` bytes, not a full stride. For width 3, height 2 and stride
    // 4, this gives 4 + 3 = 7 bytes.
    if (__builtin_mul_overflow(height - 1, stride, &rows) || __builtin_add_overflow(rows, width, &needed))
        return fail(err::InvalidDimensions{width, height});
    return needed;
}

Result<ImageView> ImageView::create(std::span<const std::uint8_t> data, std::size_t width,
                                    std::size_t height, std::size_t stride) {
    const std::size_t needed = QUILLET_TRY(required_len(width, height, stride));
    // A longer buffer is accepted; only a shorter one fails.
    if (data.size() < needed) return fail(err::BufferTooSmall{needed, data.size()});
    return ImageView{data, width, height, stride};
}

std::optional<std::span<const std::uint8_t>> ImageView::row(std::size_t y) const {
    if (y >= height) return std::nullopt;
    std::size_t start = 0, end = 0;
    // The bounds are checked again on every call, so a view not built by create still returns
    // nullopt instead of reading past its data. The row returned leaves out the stride padding.
    if (__builtin_mul_overflow(y, stride, &start) || __builtin_add_overflow(start, width, &end) || end > data.size())
        return std::nullopt;
    return data.subspan(start, width);
}

Result<OwnedImage> OwnedImage::create(std::vector<std::uint8_t> data, std::size_t width, std::size_t height) {
    auto n = checked_area(width, height);
    if (width == 0 || height == 0 || !n) return fail(err::InvalidDimensions{width, height});
    // The size must match exactly: too few bytes is BufferTooSmall, and too many is
    // InvalidDimensions.
    if (data.size() < *n) return fail(err::BufferTooSmall{*n, data.size()});
    if (data.size() > *n) return fail(err::InvalidDimensions{width, height});
    return OwnedImage(std::move(data), width, height);
}

Result<OwnedImage> OwnedImage::from_view(const ImageView& view) {
    const std::size_t w = view.width, h = view.height;
    auto n = checked_area(w, h);
    if (!n || w == 0 || h == 0) return fail(err::InvalidDimensions{w, h});
    std::vector<std::uint8_t> data(*n);
    for (std::size_t y = 0; y < h; ++y) {
        auto row = view.row(y);
        if (!row) fatal("row of a validated view lies inside its buffer");
        // Rows are packed without the view's padding. y * w stays below the checked area, so it
        // cannot overflow.
        std::copy(row->begin(), row->end(), data.begin() + static_cast<std::ptrdiff_t>(y * w));
    }
    return OwnedImage(std::move(data), w, h);
}

}  // namespace quillet
