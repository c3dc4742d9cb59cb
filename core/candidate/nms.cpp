#include "core/candidate/nms.hpp"

#include <algorithm>
#include <ranges>

#include "core/util/saturating.hpp"

namespace quillet {

namespace {

std::size_t abs_diff(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// Whether a and b lie within Chebyshev distance `radius` of each other, in one angle neighbourhood.
bool neighbours(const Peak& a, const Peak& b, std::size_t radius, AngleNeighbourhood angles) {
    if (std::max(abs_diff(a.x, b.x), abs_diff(a.y, b.y)) > radius) return false;
    if (angles.count == 0) return true;
    if (abs_diff(a.pose / angles.count, b.pose / angles.count) > angles.radius) return false;
    const std::size_t d = abs_diff(a.pose % angles.count, b.pose % angles.count);
    return std::min(d, angles.count - d) <= angles.radius;
}

// The survivors so far, bucketed by square cells over the peaks' extent, each at least radius + 1
// wide: a peak within the radius of a survivor lies in the survivor's cell or a neighbouring
// one, so each peak compares with the few survivors near it rather than all of them (stages
// keep hundreds of near-ties). Each cell lists its survivors through `next_`.
class SurvivorCells {
public:
    SurvivorCells(const std::vector<Peak>& peaks, std::size_t radius) {
        auto [lo_x, hi_x] = std::ranges::minmax(peaks | std::views::transform(&Peak::x));
        auto [lo_y, hi_y] = std::ranges::minmax(peaks | std::views::transform(&Peak::y));
        x0_ = lo_x, y0_ = lo_y;
        // Cells wider than radius + 1 where the extent is large against the peaks: at most about
        // four cells per peak, so that the grid never outgrows the list.
        const std::size_t most = std::max<std::size_t>(1024, 4 * peaks.size());
        side_ = saturating_add(radius, std::size_t{1});
        while (true) {
            cols_ = (hi_x - lo_x) / side_ + 1, rows_ = (hi_y - lo_y) / side_ + 1;
            if (cols_ <= most / rows_) break;
            side_ = saturating_mul(side_, std::size_t{2});
        }
        first_.assign(cols_ * rows_, kNone);
    }

    template <class Near>
    bool any_near(const Peak& p, Near&& near) const {
        const std::size_t cx = (p.x - x0_) / side_, cy = (p.y - y0_) / side_;
        for (std::size_t y = cy > 0 ? cy - 1 : 0; y <= std::min(cy + 1, rows_ - 1); ++y)
            for (std::size_t x = cx > 0 ? cx - 1 : 0; x <= std::min(cx + 1, cols_ - 1); ++x)
                for (std::size_t s = first_[y * cols_ + x]; s != kNone; s = next_[s])
                    if (near(survivors_[s])) return true;
        return false;
    }

    void add(const Peak& p) {
        const std::size_t cell = (p.y - y0_) / side_ * cols_ + (p.x - x0_) / side_;
        next_.push_back(first_[cell]);
        first_[cell] = survivors_.size();
        survivors_.push_back(p);
    }

    std::vector<Peak> survivors() && { return std::move(survivors_); }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t x0_ = 0, y0_ = 0, side_ = 1, cols_ = 1, rows_ = 1;
    std::vector<std::size_t> first_, next_;
    std::vector<Peak> survivors_;
};

}  // namespace

std::vector<Peak> nms_2d(std::vector<Peak>& peaks, std::size_t radius, AngleNeighbourhood angles, std::size_t limit) {
    // Stages hand in pools they have sorted already.
    if (!std::ranges::is_sorted(peaks, ranks_before)) std::stable_sort(peaks.begin(), peaks.end(), ranks_before);
    if (radius == 0) return {peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(std::min(limit, peaks.size()))};
    if (peaks.empty() || limit == 0) return {};
    SurvivorCells cells(peaks, radius);
    std::size_t kept = 0;
    for (const Peak& p : peaks) {
        if (kept == limit) break;
        // Only survivors suppress: a peak discarded here never removes another.
        if (cells.any_near(p, [&](const Peak& s) { return neighbours(p, s, radius, angles); })) continue;
        cells.add(p);
        ++kept;
    }
    return std::move(cells).survivors();
}

}  // namespace quillet
