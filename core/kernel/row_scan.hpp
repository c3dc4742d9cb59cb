// Scoring placements through a band's prepared rows: the placement rows of a region a band at a
// time (scan_rows, for scan_range), and single placements (score_at, kernel.hpp).
#pragma once

#include <cstddef>
#include <span>

#include "core/candidate/topk.hpp"
#include "core/image/image.hpp"
#include "core/kernel/kernel.hpp"

namespace quillet {

class SharedFloors;

// Inclusive rectangle of valid placements, never empty.
struct PlacementRect {
    std::size_t x0, y0, x1, y1;
};

// Scores placement rows y0 to y1 of `rect` for every target, target i into tops[i] and, when
// there is one more, every target into the last. The targets share one size, so each image row
// is prepared once for all of them. `shared`, when the scan's rows are split between threads,
// is what they tell each other. False when stopped by an interrupt request or the deadline.
bool scan_rows(const ImageView& image, std::span<const ScanTarget> targets, const ScanParams& p, const PlacementRect& rect,
               std::size_t y0, std::size_t y1, std::span<TopK> tops, SharedFloors* shared = nullptr);

}  // namespace quillet
