#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/kernel/kernel.hpp"

namespace quillet {

namespace {

// Inclusive rectangle of valid placements, never empty.
struct PlacementRect {
    std::size_t x0, y0, x1, y1;
};

// Nothing (no error) when k = 0 or the region holds no valid placement; RoiOutOfBounds
// when the template does not fit the image.
Result<std::optional<PlacementRect>> clamp_scan_region(const ImageView& image, std::size_t w, std::size_t h,
                                                       ScanRegion region, std::size_t k) {
    if (k == 0) return std::nullopt;
    if (image.width < w || image.height < h) return fail(err::RoiOutOfBounds{0, 0, w, h, image.width, image.height});
    const std::size_t max_x = image.width - w, max_y = image.height - h;
    if (region.x0 > max_x || region.y0 > max_y) return std::nullopt;
    const std::size_t x1 = std::min(region.x1, max_x);
    if (region.x0 > x1 || region.y1 < region.y0) return std::nullopt;
    return PlacementRect{region.x0, region.y0, x1, std::min(region.y1, max_y)};
}

// Per-thread scratch: image rows prepared for the kernel over the columns of one band of
// placements, kept in a ring of `height` slots so that moving down one placement row
// prepares one new image row. Grows to the largest band seen and is reused by later scans.
class Band {
public:
    // Placements x0 .. x0 + count - 1 of a template of size w x h.
    void start(const ImageView& image, std::size_t x0, std::size_t count, std::size_t w, std::size_t h) {
        image_ = image;
        x0_ = x0;
        h_ = h;
        cols_ = count + w - 1;  // image columns the placements cover
        // Lanes past the last placement read up to kMaxLanes further; prefix sums have one more entry.
        span_ = count + kMaxLanes + w + 1;
        next_row_ = 0;
        if (pairs_.size() < h * span_) {
            pairs_.resize(h * span_);
            sums_.resize(h * span_);
            sums_sq_.resize(h * span_);
        }
        rows_.resize(h);
        out_.resize((count + kMaxLanes - 1) / kMaxLanes * kMaxLanes);
    }

    // The prepared rows y .. y + h - 1; y never decreases between calls.
    const PreparedRow* rows_for(std::size_t y) {
        for (std::size_t r = std::max(next_row_, y); r < y + h_; ++r) prepare(r);
        next_row_ = y + h_;
        std::size_t slot = y % h_;
        for (std::size_t j = 0; j < h_; ++j) {
            const std::size_t at = slot * span_;
            rows_[j] = PreparedRow{pairs_.data() + at, sums_.data() + at, sums_sq_.data() + at};
            if (++slot == h_) slot = 0;
        }
        return rows_.data();
    }

    WindowSums* out() { return out_.data(); }

private:
    void prepare(std::size_t r) {
        auto row = image_.row(r);
        if (!row) fatal("row within bounds for scan");
        const std::uint8_t* v = row->data() + x0_;
        const std::size_t slot = r % h_ * span_;
        std::uint32_t* q = pairs_.data() + slot;
        std::uint32_t* s = sums_.data() + slot;
        std::uint32_t* s2 = sums_sq_.data() + slot;
        std::uint32_t sum = 0, sum_sq = 0;
        s[0] = s2[0] = 0;
        for (std::size_t i = 0; i < cols_; ++i) {
            const std::uint32_t p = v[i];
            q[i] = p | (i + 1 < cols_ ? std::uint32_t{v[i + 1]} << 16 : 0);
            sum += p;
            sum_sq += p * p;  // wraps; differences over a run stay exact
            s[i + 1] = sum;
            s2[i + 1] = sum_sq;
        }
        // Lanes past the last placement read here; their sums are discarded.
        std::fill(q + cols_, q + span_, 0);
        std::fill(s + cols_ + 1, s + span_, sum);
        std::fill(s2 + cols_ + 1, s2 + span_, sum_sq);
    }

    ImageView image_;
    std::size_t x0_ = 0, h_ = 0, cols_ = 0, span_ = 0, next_row_ = 0;
    std::vector<std::uint32_t> pairs_, sums_, sums_sq_;
    std::vector<PreparedRow> rows_;
    std::vector<WindowSums> out_;
};

Band& thread_band() {
    thread_local Band band;
    return band;
}

PlanSpans spans_of(const TemplatePlan& plan) {
    return PlanSpans{plan.runs.data(), plan.pairs.data(), plan.block_ends.data(), plan.block_ends.size()};
}

// Scores placement rows y0 .. y1 of `rect` into `top`.
void scan_rows(const ImageView& image, const TemplatePlan& plan, const ScanParams& p, const PlacementRect& rect,
               std::size_t y0, std::size_t y1, TopK& top) {
    const std::size_t count = rect.x1 - rect.x0 + 1;
    Band& band = thread_band();
    band.start(image, rect.x0, count, plan.width, plan.height);
    const WindowSumsRow kernel = window_sums_row();
    const PlanSpans spans = spans_of(plan);
    for (std::size_t y = y0; y <= y1; ++y) {
        kernel(band.rows_for(y), spans, count, band.out());
        for (std::size_t i = 0; i < count; ++i) {
            const float score = score_of(p.metric, plan, band.out()[i], p.min_var_i, std::max(p.min_score, top.floor()));
            if (std::isfinite(score) && score >= p.min_score) top.push(Peak{rect.x0 + i, y, p.angle_idx, score});
        }
    }
}

}  // namespace

float score_at(const ImageView& image, const TemplatePlan& plan, Metric metric, std::size_t x, std::size_t y,
               float min_var_i) {
    if (image.width < plan.width || image.height < plan.height || x > image.width - plan.width ||
        y > image.height - plan.height)
        return kNoScore;
    Band& band = thread_band();
    band.start(image, x, 1, plan.width, plan.height);
    window_sums_row()(band.rows_for(y), spans_of(plan), 1, band.out());
    return score_of(metric, plan, band.out()[0], min_var_i);
}

Result<std::vector<Peak>> scan_range(const ImageView& image, const TemplatePlan& plan, const ScanParams& params,
                                     ScanRegion region, Execution execution) {
    auto rect = clamp_scan_region(image, plan.width, plan.height, region, params.k);
    if (!rect) return std::unexpected(rect.error());
    if (!*rect) return std::vector<Peak>{};
    const PlacementRect r = **rect;
    if (execution == Execution::Serial || r.y0 == r.y1) {
        TopK top(params.k);
        scan_rows(image, plan, params, r, r.y0, r.y1, top);
        return std::move(top).into_sorted_desc();
    }
    // Each thread keeps its own k best; the k best of all are among them, and the ranking is a
    // total order, so the merged result does not depend on how the rows were split.
    tbb::enumerable_thread_specific<TopK> tops([&] { return TopK(params.k); });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(r.y0, r.y1 + 1), [&](const tbb::blocked_range<std::size_t>& ys) {
        scan_rows(image, plan, params, r, ys.begin(), ys.end() - 1, tops.local());
    });
    TopK merged(params.k);
    for (TopK& top : tops)
        for (const Peak& peak : std::move(top).into_sorted_desc()) merged.push(peak);
    return std::move(merged).into_sorted_desc();
}

}  // namespace quillet
