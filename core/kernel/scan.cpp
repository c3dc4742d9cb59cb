#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include <emmintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/kernel/bounded_sums.hpp"
#include "core/kernel/kernel.hpp"
#include "core/kernel/zncc_filter.hpp"
#include "core/util/interrupt.hpp"

namespace quillet {

namespace {

// s[i + 1] = v[0] + ... + v[i] and s2[i + 1] the same of their squares, for i < n, with s[0] =
// s2[0] = 0; the squares' sums wrap at 2^32, and differences over a run stay exact. Eight pixels
// at a time, each half of them summed in four lanes by two shifted additions: a loop of one
// pixel at a time waits on every addition, and preparing a small window's rows took as long as
// its products.
void prefix_sums(const std::uint8_t* v, std::size_t n, std::uint32_t* s, std::uint32_t* s2) {
    const __m128i zero = _mm_setzero_si128();
    auto within4 = [](__m128i x) {
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        return _mm_add_epi32(x, _mm_slli_si128(x, 8));
    };
    // Each running total, in every lane.
    __m128i total = zero, total_sq = zero;
    auto add4 = [&](__m128i& running, __m128i x, std::uint32_t* out) {
        x = _mm_add_epi32(within4(x), running);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
        running = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
    };
    s[0] = s2[0] = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i)), zero);
        const __m128i sq = _mm_mullo_epi16(px, px);  // at most 255^2, which 16 bits hold
        add4(total, _mm_unpacklo_epi16(px, zero), s + i + 1);
        add4(total, _mm_unpackhi_epi16(px, zero), s + i + 5);
        add4(total_sq, _mm_unpacklo_epi16(sq, zero), s2 + i + 1);
        add4(total_sq, _mm_unpackhi_epi16(sq, zero), s2 + i + 5);
    }
    std::uint32_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(total));
    std::uint32_t sum_sq = static_cast<std::uint32_t>(_mm_cvtsi128_si32(total_sq));
    for (; i < n; ++i) {
        const std::uint32_t p = v[i];
        sum += p;
        sum_sq += p * p;
        s[i + 1] = sum;
        s2[i + 1] = sum_sq;
    }
}

// Prepares image row `v`, columns 0 to cols - 1, for the kernel: pairs of neighbouring pixels in
// q, prefix sums in s and s2, the pixels in px. Lanes past the last placement read up to span
// entries (pixels_span bytes); their sums are discarded.
void prepare_row(const std::uint8_t* v, std::size_t cols, std::size_t span, std::size_t pixels_span, std::uint32_t* q,
                 std::uint32_t* s, std::uint32_t* s2, std::uint8_t* px) {
    for (std::size_t i = 0; i + 1 < cols; ++i) q[i] = v[i] | std::uint32_t{v[i + 1]} << 16;
    q[cols - 1] = v[cols - 1];
    prefix_sums(v, cols, s, s2);
    std::fill(q + cols, q + span, 0);
    std::fill(s + cols + 1, s + span, s[cols]);
    std::fill(s2 + cols + 1, s2 + span, s2[cols]);
    std::copy(v, v + cols, px);
    std::fill(px + cols, px + pixels_span, 0);
}

// The entries a prepared row of `cols` columns holds: the lanes past its last placement read
// up to kMaxLanes further, and prefix sums have one more entry.
std::size_t row_span(std::size_t cols) { return cols + kMaxLanes + 2; }

// Inclusive rectangle of valid placements, never empty.
struct PlacementRect {
    std::size_t x0, y0, x1, y1;
};

// Nothing (no error) when k = 0 or the region holds no valid placement; RoiOutOfBounds
// when the template does not fit the image, InvalidDimensions when a side is too long for a
// peak's coordinates.
Result<std::optional<PlacementRect>> clamp_scan_region(const ImageView& image, std::size_t w, std::size_t h,
                                                       ScanRegion region, std::size_t k) {
    if (k == 0) return std::nullopt;
    if (image.width > kMaxScanSide || image.height > kMaxScanSide) return fail(err::InvalidDimensions{image.width, image.height});
    if (image.width < w || image.height < h) return fail(err::RoiOutOfBounds{0, 0, w, h, image.width, image.height});
    const std::size_t max_x = image.width - w, max_y = image.height - h;
    if (region.x0 > max_x || region.y0 > max_y) return std::nullopt;
    const std::size_t x1 = std::min(region.x1, max_x);
    if (region.x0 > x1 || region.y1 < region.y0) return std::nullopt;
    return PlacementRect{region.x0, region.y0, x1, std::min(region.y1, max_y)};
}

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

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

// Out of line, so that loops hold the scratch's address instead of asking for it again.
[[gnu::noinline]] Band& thread_band() {
    thread_local Band band;
    return band;
}

PlanSpans spans_of(const TemplatePlan& plan) {
    return PlanSpans{plan.runs.data(), plan.pairs.data(), plan.block_ends.data(), plan.block_ends.size()};
}

// What the threads of one parallel scan tell each other: each target's k-th best so far and,
// with peaks across targets, their k_across-th best and their best. Any thread's k-th best
// bounds the k-th best of all from below, so every thread may pass over placements below the
// highest of them: a thread starting on fresh rows need not score every placement until its
// own lists fill.
class SharedFloors {
public:
    explicit SharedFloors(std::size_t targets) : slots_(targets + 2) {}
    float target(std::size_t t) const { return get(t); }
    float across() const { return get(slots_.size() - 2); }
    float across_best() const { return get(slots_.size() - 1); }
    void publish(std::size_t t, float target_floor, float across_floor, float across_best) {
        raise(t, target_floor);
        raise(slots_.size() - 2, across_floor);
        raise(slots_.size() - 1, across_best);
    }

private:
    // Apart, so that threads raising different targets' floors do not share a cache line.
    struct alignas(64) Slot {
        std::atomic<float> value{kNoScore};
    };
    float get(std::size_t i) const { return slots_[i].value.load(std::memory_order_relaxed); }
    void raise(std::size_t i, float v) {
        std::atomic<float>& a = slots_[i].value;
        for (float now = a.load(std::memory_order_relaxed); v > now && !a.compare_exchange_weak(now, v, std::memory_order_relaxed);) {
        }
    }
    std::vector<Slot> slots_;
};

// Scores placement rows y0 to y1 of `rect` for every target, target i into tops[i] and, when
// there is one more, every target into the last. The targets share one size, so each image row
// is prepared once for all of them. `shared`, when the scan's rows are split between threads,
// is what they tell each other. False when stopped by an interrupt request or the deadline.
bool scan_rows(const ImageView& image, std::span<const ScanTarget> targets, const ScanParams& p, const PlacementRect& rect,
               std::size_t y0, std::size_t y1, std::span<TopK> tops, SharedFloors* shared = nullptr) {
    const std::size_t count = rect.x1 - rect.x0 + 1;
    // A small window's placement rows go to the kernel together (a near-tie's 3x3: the plan's
    // loads serve nine placements), unless its products are bounded or threads share the scan.
    const bool bounded = p.metric == Metric::Zncc && p.min_score >= kBoundedFloor && targets[0].plan->n < kMaxPixelsForDoubleMoments;
    const std::size_t step = !bounded && !shared && count <= kMaxBlockSide && y1 - y0 < kMaxBlockSide ? y1 - y0 + 1 : 1;
    Band& band = thread_band();
    band.start(image, rect.x0, count, targets[0].plan->width, targets[0].plan->height + step - 1, step);
    const WindowSumsRow kernel = window_sums_row();
    const WindowSumsBlock block = window_sums_block();
    const ZnccFilterRow filter = zncc_filter_row();
    WindowSums* sums = band.out();
    TopK* across = tops.size() > targets.size() ? &tops.back() : nullptr;
    float across_best = kNoScore;
    // A high ZNCC min_score known before the scan (a search that holds a match that good already)
    // lets the kernel skip most of the products of placements that cannot reach it. Below
    // kBoundedFloor too many placements could, and the bounds would cost more than they save.
    std::vector<PlanSplit> splits;
    if (bounded)
        for (const ScanTarget& t : targets) splits.push_back(split_plan(*t.plan, p.min_score));
    // The floors other threads have reached, read once per row and target.
    float others_top = kNoScore, others_across = kNoScore, others_best = kNoScore;
    // The least score a placement of target t must reach to be kept now: none below it is among
    // the wanted ones, since the best seen so far is at most the best of all. It only rises.
    auto floor_of = [&](const TopK& top) {
        const float top_floor = std::max(top.floor(), others_top);
        if (!across) return std::max(p.min_score, top_floor);
        const float across_floor =
            std::max({across->floor(), others_across, std::max(across_best, others_best) - p.across_within});
        return std::max(p.min_score, std::min(top_floor, across_floor));
    };
    for (std::size_t y = y0; y <= y1; y += step) {
        // Most scans have no deadline, and the clock costs a call on every row.
        if (interrupt::interrupted() || (p.deadline != kNoDeadline && std::chrono::steady_clock::now() >= p.deadline)) return false;
        const PreparedRow* rows = p.prepared ? band.rows_from(*p.prepared, y) : band.rows_for(y);
        for (std::size_t t = 0; t < targets.size(); ++t) {
            const TemplatePlan& plan = *targets[t].plan;
            TopK& top = tops[t];
            if (shared) {
                others_top = shared->target(t);
                if (across) others_across = shared->across(), others_best = shared->across_best();
            }
            if (step > 1) block(rows, spans_of(plan), count, step, sums);
            else if (splits.empty()) kernel(rows, spans_of(plan), count, sums);
            else bounded_row_sums(kernel, rows, plan, splits[t], count, p.min_score, sums, band.bound());
            auto visit = [&](std::size_t i) {
                const float score = score_of(p.metric, plan, sums[i], p.min_var_i, floor_of(top));
                if (!std::isfinite(score) || score < p.min_score) return;
                const Peak peak{static_cast<std::uint32_t>(rect.x0 + i % count), static_cast<std::uint32_t>(y + i / count),
                                static_cast<std::uint32_t>(targets[t].angle_idx), score};
                top.push(peak);
                if (across && score >= std::max(across->floor(), across_best - p.across_within)) {
                    across->push(peak);
                    across_best = std::max(across_best, score);
                }
            };
            // With a positive floor most placements fall short of it; the filter passes over
            // them by zncc_score's own tests, made at this floor, which only rises.
            const float floor = floor_of(top);
            if (p.metric == Metric::Zncc && floor > 0.0f && plan.n < kMaxPixelsForDoubleMoments) {
                const ZnccFloor f{static_cast<double>(plan.n), static_cast<double>(plan.sum), plan.var_t,
                                  (1.0 - 1e-6) * (double{floor} * floor)};
                std::uint32_t* kept = band.kept();
                const std::size_t n = filter(sums, count * step, f, kept);
                for (std::size_t j = 0; j < n; ++j) visit(kept[j]);
            } else {
                for (std::size_t i = 0; i < count * step; ++i) visit(i);
            }
            if (shared) shared->publish(t, top.floor(), across ? across->floor() : kNoScore, across_best);
        }
    }
    return true;
}

// Why scan_rows stopped: the deadline, or else an interrupt request.
std::unexpected<QuilletError> stopped_why(const ScanParams& p) {
    if (std::chrono::steady_clock::now() >= p.deadline) return fail(err::TimedOut{});
    return fail(err::Interrupted{});
}

// One TopK per target and, when the scan keeps peaks across targets, one for all of them.
std::vector<TopK> empty_tops(std::size_t n, const ScanParams& p) {
    std::vector<TopK> tops(n, TopK(p.k));
    if (p.k_across > 0) tops.emplace_back(p.k_across);
    return tops;
}

// The lists of a scan's TopKs (one per target, then the one across targets), cut to what the
// scan returns: each target's k best, best first, and the k best across targets within
// across_within of their best, in no order (their reader sorts them with its pool). The filter
// in scan_rows passes over no placement among those, and each thread's across list holds them
// all; what it kept below, by a running best lower than the final one, differs with the split
// of rows and goes.
std::vector<std::vector<Peak>> best_lists(std::vector<std::vector<Peak>> lists, std::size_t targets, const ScanParams& p) {
    for (std::size_t t = 0; t < targets; ++t) lists[t] = best_of(std::move(lists[t]), p.k, Order::BestFirst);
    if (lists.size() > targets) {
        std::vector<Peak>& across = lists.back();
        across = best_of(std::move(across), p.k_across, Order::Any);
        if (!across.empty()) {
            const float floor = std::ranges::min(across, ranks_before).score - p.across_within;
            std::erase_if(across, [&](const Peak& peak) { return peak.score < floor; });
        }
    }
    return lists;
}

// Each TopK's peaks, unsorted.
std::vector<std::vector<Peak>> lists_of(std::vector<TopK> tops) {
    std::vector<std::vector<Peak>> lists;
    for (TopK& top : tops) lists.push_back(std::move(top).into_unsorted());
    return lists;
}

// The targets' lists one after the other, and the one across them.
ScanPeaks collected(std::vector<std::vector<Peak>> lists, std::size_t targets) {
    ScanPeaks out;
    for (std::size_t t = 0; t < targets; ++t) out.per_target.insert(out.per_target.end(), lists[t].begin(), lists[t].end());
    if (lists.size() > targets) out.across = std::move(lists.back());
    return out;
}

}  // namespace

void PreparedImage::prepare(const ImageView& image, Execution execution) {
    image_ = image;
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
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, image.height),
                      [&](const tbb::blocked_range<std::size_t>& ys) { prepare_rows(ys.begin(), ys.end()); });
}

bool PreparedImage::of(const ImageView& image) const {
    return image.data.data() == image_.data.data() && image.width == image_.width && image.height == image_.height &&
           image.stride == image_.stride;
}

void PreparedImage::rows(std::size_t x0, std::size_t y, std::size_t count, PreparedRow* out) const {
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t at = (y + j) * span_ + x0;
        out[j] = PreparedRow{pairs_.data() + at, sums_.data() + at, sums_sq_.data() + at, pixels_.data() + (y + j) * pixels_span_ + x0};
    }
}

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

Result<ScanPeaks> scan_range_across(const ImageView& image, std::span<const ScanTarget> targets, const ScanParams& params,
                                    ScanRegion region, Execution execution) {
    if (targets.empty()) return ScanPeaks{};
    if (params.prepared && !params.prepared->of(image)) fatal("prepared rows of the scanned image");
    const TemplatePlan& first = *targets[0].plan;
    for (const ScanTarget& t : targets)
        if (t.plan->width != first.width || t.plan->height != first.height) fatal("scan targets share one size");
    const std::optional<PlacementRect> rect =
        QUILLET_TRY(clamp_scan_region(image, first.width, first.height, region, std::max(params.k, params.k_across)));
    if (!rect) return ScanPeaks{};
    const PlacementRect r = *rect;
    if (execution == Execution::Serial || r.y0 == r.y1) {
        std::vector<TopK> tops = empty_tops(targets.size(), params);
        if (!scan_rows(image, targets, params, r, r.y0, r.y1, tops)) return stopped_why(params);
        return collected(best_lists(lists_of(std::move(tops)), targets.size(), params), targets.size());
    }
    // Each thread keeps its own k best per target; the k best of all are among them, and the
    // ranking is a total order, so the merged result does not depend on how rows were split.
    tbb::enumerable_thread_specific<std::vector<TopK>> per_thread([&] { return empty_tops(targets.size(), params); });
    SharedFloors shared(targets.size());
    std::atomic<bool> stopped{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(r.y0, r.y1 + 1), [&](const tbb::blocked_range<std::size_t>& ys) {
        if (!scan_rows(image, targets, params, r, ys.begin(), ys.end() - 1, per_thread.local(), &shared)) stopped = true;
    });
    if (stopped) return stopped_why(params);
    // Each thread cuts its own lists first, side by side: the best of the merged lists are among
    // the threads' best, and an across peak below a thread's best by more than across_within
    // lies below the best of all by more.
    std::vector<std::vector<TopK>*> threads;
    for (std::vector<TopK>& tops : per_thread) threads.push_back(&tops);
    std::vector<std::vector<std::vector<Peak>>> cut(threads.size());
    tbb::parallel_for(std::size_t{0}, threads.size(),
                      [&](std::size_t i) { cut[i] = best_lists(lists_of(std::move(*threads[i])), targets.size(), params); });
    std::vector<std::vector<Peak>> merged(cut.front().size());
    for (auto& lists : cut)
        for (std::size_t t = 0; t < lists.size(); ++t) merged[t].insert(merged[t].end(), lists[t].begin(), lists[t].end());
    return collected(best_lists(std::move(merged), targets.size(), params), targets.size());
}

Result<std::vector<Peak>> scan_range(const ImageView& image, std::span<const ScanTarget> targets, const ScanParams& params,
                                     ScanRegion region, Execution execution) {
    ScanParams per_target = params;
    per_target.k_across = 0;
    ScanPeaks peaks = QUILLET_TRY(scan_range_across(image, targets, per_target, region, execution));
    return std::move(peaks.per_target);
}

Result<std::vector<Peak>> scan_range(const ImageView& image, const TemplatePlan& plan, const ScanParams& params,
                                     ScanRegion region, Execution execution) {
    const ScanTarget target{&plan, 0};
    return scan_range(image, std::span(&target, 1), params, region, execution);
}

}  // namespace quillet
