// The image rows a scan's kernel reads, prepared for one band of placements at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/image/image.hpp"
#include "core/kernel/bounded_sums.hpp"
#include "core/kernel/prepare_row.hpp"
#include "core/kernel/prepared_image.hpp"
#include "core/kernel/window_sums.hpp"

namespace quillet {

// Per-thread scratch: image rows prepared for the kernel over the columns of one band of
// placements, kept in a ring of `height` slots so that moving down one placement row
// prepares one new image row. Grows to the largest band seen and is reused by later scans.
class Band {
public:
    // Placements x0 to x0 + count - 1, `height` placement rows of them at a time, of a template
    // w wide whose rows, from the first placement row's to the last's, span h image rows.
    void start(const ImageView& image, std::size_t x0, std::size_t count, std::size_t w, std::size_t h, std::size_t height = 1) {
        image_ = image;
        x0_ = x0;
        h_ = h;
        cols_ = count + w - 1;  // image columns the placements cover
        span_ = row_span(cols_);
        next_row_ = 0;
        pixels_span_ = cols_ + kPixelsPast;
        if (pairs_.size() < h * span_) {
            pairs_.resize(h * span_);
            sums_.resize(h * span_);
            sums_sq_.resize(h * span_);
        }
        if (pixels_.size() < h * pixels_span_) pixels_.resize(h * pixels_span_);
        rows_.resize(h);
        out_.resize((count * height + kMaxLanes - 1) / kMaxLanes * kMaxLanes + kMaxLanes);
        kept_.resize(count * height);
    }

    // The prepared rows y to y + h - 1; y never decreases between calls.
    const PreparedRow* rows_for(std::size_t y) {
        for (std::size_t r = std::max(next_row_, y); r < y + h_; ++r) prepare(r);
        next_row_ = y + h_;
        std::size_t slot = y % h_;
        for (std::size_t j = 0; j < h_; ++j) {
            const std::size_t at = slot * span_;
            rows_[j] = PreparedRow{pairs_.data() + at, sums_.data() + at, sums_sq_.data() + at, pixels_.data() + slot * pixels_span_};
            if (++slot == h_) slot = 0;
        }
        return rows_.data();
    }

    // The same rows, from an image prepared beforehand.
    const PreparedRow* rows_from(const PreparedImage& prepared, std::size_t y) {
        prepared.rows(x0_, y, h_, rows_.data());
        return rows_.data();
    }

    WindowSums* out() { return out_.data(); }
    std::uint32_t* kept() { return kept_.data(); }
    BoundScratch& bound() { return bound_; }

private:
    void prepare(std::size_t r) {
        auto row = image_.row(r);
        if (!row) fatal("row within bounds for scan");
        const std::size_t slot = r % h_;
        prepare_row(row->data() + x0_, cols_, span_, pixels_span_, pairs_.data() + slot * span_, sums_.data() + slot * span_,
                    sums_sq_.data() + slot * span_, pixels_.data() + slot * pixels_span_);
    }

    ImageView image_;
    std::size_t x0_ = 0, h_ = 0, cols_ = 0, span_ = 0, pixels_span_ = 0, next_row_ = 0;
    std::vector<std::uint32_t> pairs_, sums_, sums_sq_;
    std::vector<std::uint8_t> pixels_;
    std::vector<PreparedRow> rows_;
    std::vector<WindowSums> out_;
    std::vector<std::uint32_t> kept_;
    BoundScratch bound_;
};

// The calling thread's band.
Band& thread_band();

}  // namespace quillet
