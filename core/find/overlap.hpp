// How much two matches cover the same place: the overlap of their turned outlines, convex
// polygons in scene pixels, and the distinct matches of a list, best first.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quillet {

struct Point {
    double x = 0.0;
    double y = 0.0;
};

using Polygon = std::vector<Point>;

// Two matches are one place when their outlines share more than this part of the smaller one,
// unless a search is given another max_overlap.
inline constexpr double kMaxOverlap = 0.5;

// The area of a simple polygon, its vertices in either order.
double area(std::span<const Point> polygon);

// The intersection of two convex polygons, vertices in either order: `subject` clipped by each
// edge of `clip` in turn (Sutherland-Hodgman); empty when they do not meet.
Polygon intersection(std::span<const Point> subject, std::span<const Point> clip);

// The area two convex outlines share, as a part of the smaller one's area: 0 apart, 1 when one
// lies inside the other.
double overlap(std::span<const Point> a, std::span<const Point> b);

// The convex hull of `points`, counter-clockwise in axes with y up (Andrew's monotone chain),
// without collinear vertices.
Polygon convex_hull(std::vector<Point> points);

}  // namespace quillet
