#include "core/kernel/row_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/kernel/band.hpp"
#include "core/kernel/bounded_sums.hpp"
#include "core/kernel/shared_floors.hpp"
#include "core/kernel/zncc_filter.hpp"
#include "core/util/interrupt.hpp"

namespace quillet {

namespace {

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

PlanSpans spans_of(const TemplatePlan& plan) {
    return PlanSpans{plan.runs.data(), plan.pairs.data(), plan.block_ends.data(), plan.block_ends.size()};
}

}  // namespace

bool scan_rows(const ImageView& image, std::span<const ScanTarget> targets, const ScanParams& p, const PlacementRect& rect,
               std::size_t y0, std::size_t y1, std::span<TopK> tops, SharedFloors* shared) {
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
                                static_cast<std::uint32_t>(targets[t].pose), score};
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

}  // namespace quillet
