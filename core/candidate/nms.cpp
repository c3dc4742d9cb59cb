#include "core/candidate/nms.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/util/saturating.hpp"

namespace quillet {

namespace {

std::size_t abs_diff(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// Whether a and b lie within Chebyshev distance `radius` of each other, in one angle neighbourhood.
bool neighbours(const Peak& a, const Peak& b, std::size_t radius, AngleNeighbourhood angles) {
    if (std::max(abs_diff(a.x, b.x), abs_diff(a.y, b.y)) > radius) return false;
    if (angles.count == 0) return true;
    if (abs_diff(a.angle_idx / angles.count, b.angle_idx / angles.count) > angles.radius) return false;
    const std::size_t d = abs_diff(a.angle_idx % angles.count, b.angle_idx % angles.count);
    return std::min(d, angles.count - d) <= angles.radius;
}

// The survivors so far, bucketed by cells of side radius + 1: a peak within the radius of a
// survivor lies in the survivor's cell or a neighbouring one, so each peak compares with the
// few survivors near it rather than all of them (stages keep hundreds of near-ties).
class SurvivorCells {
public:
    explicit SurvivorCells(std::size_t radius) : side_(saturating_add(radius, std::size_t{1})) {}

    template <class Near>
    bool any_near(const Peak& p, Near&& near) const {
        const std::size_t cx = p.x / side_, cy = p.y / side_;
        for (std::size_t y = below(cy);; ++y) {
            for (std::size_t x = below(cx);; ++x) {
                if (auto it = cells_.find(Key{x, y}); it != cells_.end() && std::ranges::any_of(it->second, near)) return true;
                if (x == above(cx)) break;
            }
            if (y == above(cy)) break;
        }
        return false;
    }

    void add(const Peak& p) { cells_[Key{p.x / side_, p.y / side_}].push_back(p); }

private:
    struct Key {
        std::size_t x, y;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return std::hash<std::size_t>{}(k.x * 0x9E3779B97F4A7C15ull ^ k.y); }
    };
    static std::size_t below(std::size_t c) { return c > 0 ? c - 1 : c; }
    static std::size_t above(std::size_t c) { return c < std::numeric_limits<std::size_t>::max() ? c + 1 : c; }

    std::size_t side_;
    std::unordered_map<Key, std::vector<Peak>, KeyHash> cells_;
};

}  // namespace

std::vector<Peak> nms_2d(std::vector<Peak>& peaks, std::size_t radius, AngleNeighbourhood angles, std::size_t limit) {
    // Stages hand in pools they have sorted already.
    if (!std::ranges::is_sorted(peaks, ranks_before)) std::stable_sort(peaks.begin(), peaks.end(), ranks_before);
    if (radius == 0) return {peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(std::min(limit, peaks.size()))};
    std::vector<Peak> survivors;
    SurvivorCells cells(radius);
    for (const Peak& p : peaks) {
        if (survivors.size() == limit) break;
        // Only survivors suppress: a peak discarded here never removes another.
        if (cells.any_near(p, [&](const Peak& s) { return neighbours(p, s, radius, angles); }))
            continue;
        survivors.push_back(p);
        cells.add(p);
    }
    return survivors;
}

}  // namespace quillet
