/*
 * Measures how much two convex outlines cover each other and builds convex hulls. intersection
 * clips one polygon by each edge of the other, area takes the shoelace sum without its sign, and
 * overlap divides the shared area by the smaller outline's area. convex_hull sorts and
 * deduplicates the points, then joins a lower chain and an upper chain of left turns. The
 * functions share no state.
 */
#include "core/find/overlap.hpp"

#include <algorithm>

namespace quillet {

namespace {

// The shoelace formula: positive when the vertices run counter-clockwise in axes with y up.
double signed_area(std::span<const Point> p) {
    double xy = 0.0, yx = 0.0;
    // The modulo pairs the last vertex with the first; an empty span skips the loop and gives 0.
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Point& next = p[(i + 1) % p.size()];
        xy += p[i].x * next.y;
        yx += p[i].y * next.x;
    }
    return (xy - yx) / 2;
}

}  // namespace

// Taking the absolute value lets either vertex order give the same result.
double area(std::span<const Point> polygon) { return std::abs(signed_area(polygon)); }

Polygon intersection(std::span<const Point> subject, std::span<const Point> clip) {
    // Flips every side test when `clip` runs clockwise, so its interior is positive either way; a
    // zero-area clip counts as counter-clockwise.
    const double sign = signed_area(clip) >= 0 ? 1.0 : -1.0;
    Polygon out(subject.begin(), subject.end()), kept;
    std::vector<double> side;
    // The loop stops early once a clip edge has removed every vertex, because nothing is left to
    // clip.
    for (std::size_t e = 0; e < clip.size() && !out.empty(); ++e) {
        const Point a = clip[e], b = clip[(e + 1) % clip.size()];
        const double ex = b.x - a.x, ey = b.y - a.y;
        // > 0 inside: on the side of the edge the clip polygon's interior lies.
        side.clear();
        // This is the cross product of the edge with a -> p. A point on the line gives 0 and is
        // kept, since inside means >= 0.
        for (const Point& p : out) side.push_back(sign * (ex * (p.y - a.y) - ey * (p.x - a.x)));
        kept.clear();
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::size_t j = (i + 1) % out.size();
            if (side[i] >= 0) kept.push_back(out[i]);
            if ((side[i] >= 0) != (side[j] >= 0)) {  // the edge i -> j crosses the clip line
                // Interpolates to where the side value reaches zero. For side[i] = 2 and side[j] =
                // -6, t = 2 / 8 = 0.25. The signs differ, so the denominator is never 0.
                const double t = side[i] / (side[i] - side[j]);
                kept.push_back({out[i].x + (out[j].x - out[i].x) * t, out[i].y + (out[j].y - out[i].y) * t});
            }
        }
        // The two buffers swap roles on each edge, so they are reused instead of reallocated.
        std::swap(out, kept);
    }
    return out;
}

double overlap(std::span<const Point> a, std::span<const Point> b) {
    const Polygon shared = intersection(a, b);
    // Fewer than three shared vertices enclose no area, so the result is 0. For a 2 x 2 square
    // inside a 4 x 4 one, the result is 4 / min(4, 16) = 1.
    return shared.size() >= 3 ? area(shared) / std::min(area(a), area(b)) : 0.0;
}

Polygon convex_hull(std::vector<Point> points) {
    const auto key = [](const Point& p) { return std::pair{p.x, p.y}; };
    // Sorts by x, then by y. unique then drops only exact duplicates, which the sort has made
    // adjacent.
    std::ranges::sort(points, {}, key);
    points.erase(std::ranges::unique(points, {}, key).begin(), points.end());
    // One or two distinct points come back as they are, sorted.
    if (points.size() < 3) return points;
    const auto half = [](auto first, auto last) {
        Polygon chain;
        for (auto it = first; it != last; ++it) {
            const Point& p = *it;
            while (chain.size() >= 2) {
                const Point& o = chain[chain.size() - 2];
                const Point& q = chain.back();
                // A positive cross product of o -> q and o -> p is a left turn, which keeps q.
                // Straight or right turns drop it, so collinear vertices never stay. When every
                // point lies on one line, the hull is just the two end points.
                if ((q.x - o.x) * (p.y - o.y) - (q.y - o.y) * (p.x - o.x) > 0) break;
                chain.pop_back();
            }
            chain.push_back(p);
        }
        // The last point of each chain starts the other chain, so it is dropped here to avoid
        // listing it twice.
        chain.pop_back();
        return chain;
    };
    Polygon hull = half(points.begin(), points.end());
    // Walking the sorted points backwards gives the upper chain, which continues counter-clockwise
    // from the lower one.
    const Polygon upper = half(points.rbegin(), points.rend());
    hull.insert(hull.end(), upper.begin(), upper.end());
    return hull;
}

}  // namespace quillet
