/*
 * Prepares each image row once into neighbour pairs, prefix sums, squared prefix sums and a pixel
 * copy, every row at a fixed span. rows() then hands out pointers into those rows starting at any
 * column. prepare must come before rows() or of().
 */
#include "core/kernel/prepared_image.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/kernel/prepare_row.hpp"

namespace quillet {

void PreparedImage::prepare(const ImageView& image, Execution execution) {
    image_ = image;
    // Each row gets cols + kMaxLanes + 2 entries, so the kernel's lanes past the last placement
    // still read inside that row's slice.
    span_ = row_span(image.width);
    pixels_span_ = image.width + kPixelsPast;
    pairs_.resize(image.height * span_);
    sums_.resize(image.height * span_);
    sums_sq_.resize(image.height * span_);
    pixels_.resize(image.height * pixels_span_);
    auto prepare_rows = [&](std::size_t y0, std::size_t y1) {
        for (std::size_t y = y0; y < y1; ++y) {
            auto row = image.row(y);
            if (!row) fatal("row within bounds for scan");
            prepare_row(row->data(), image.width, span_, pixels_span_, pairs_.data() + y * span_, sums_.data() + y * span_,
                        sums_sq_.data() + y * span_, pixels_.data() + y * pixels_span_);
        }
    };
    if (execution == Execution::Serial) return prepare_rows(0, image.height);
    // Rows are independent, and each writes only its own slice, so any split over the pool gives
    // the same storage.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, image.height),
                      [&](const tbb::blocked_range<std::size_t>& ys) { prepare_rows(ys.begin(), ys.end()); });
}

// A match is by the view's data pointer, size and stride, not by its pixel values.
bool PreparedImage::of(const ImageView& image) const {
    return image.data.data() == image_.data.data() && image.width == image_.width && image.height == image_.height &&
           image.stride == image_.stride;
}

void PreparedImage::rows(std::size_t x0, std::size_t y, std::size_t count, PreparedRow* out) const {
    for (std::size_t j = 0; j < count; ++j) {
        // The offset is a row start plus x0. For example, with span_ 110, row 2 and x0 5, at is
        // 225.
        const std::size_t at = (y + j) * span_ + x0;
        out[j] = PreparedRow{pairs_.data() + at, sums_.data() + at, sums_sq_.data() + at, pixels_.data() + (y + j) * pixels_span_ + x0};
    }
}

}  // namespace quillet
