#include "core/candidate/nms.hpp"

#include <algorithm>

namespace quillet {

namespace {

std::size_t abs_diff(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

bool within_radius(const Peak& a, const Peak& b, std::size_t radius) {
    return std::max(abs_diff(a.x, b.x), abs_diff(a.y, b.y)) <= radius;
}

bool same_angle_neighbourhood(const Peak& a, const Peak& b, AngleNeighbourhood angles) {
    if (angles.count == 0) return true;
    const std::size_t d = abs_diff(a.angle_idx, b.angle_idx) % angles.count;
    return std::min(d, angles.count - d) <= angles.radius;
}

}  // namespace

std::vector<Peak> nms_2d(std::vector<Peak>& peaks, std::size_t radius, AngleNeighbourhood angles, std::size_t limit) {
    std::stable_sort(peaks.begin(), peaks.end(), ranks_before);
    if (radius == 0) return {peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(std::min(limit, peaks.size()))};
    std::vector<Peak> survivors;
    for (const Peak& p : peaks) {
        if (survivors.size() == limit) break;
        // Only survivors suppress: a peak discarded here never removes another.
        bool suppressed = std::ranges::any_of(
            survivors, [&](const Peak& s) { return within_radius(p, s, radius) && same_angle_neighbourhood(p, s, angles); });
        if (!suppressed) survivors.push_back(p);
    }
    return survivors;
}

}  // namespace quillet
