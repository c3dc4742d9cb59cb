#include "core/kernel/kernel.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/kernel/row_scan.hpp"
#include "core/kernel/shared_floors.hpp"

namespace quillet {

namespace {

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
