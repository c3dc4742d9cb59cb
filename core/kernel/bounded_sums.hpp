// Row sums for scans that keep only the placements reaching a high ZNCC floor. The kernel sums
// the plan's head (its first runs) with products and its tail's image sums alone;
// Cauchy-Schwarz over the tail bounds what its products can add, and only the placements whose
// bound reaches the floor get them. Where a search holds a near-perfect match
// already, a window of look-alikes costs about half its products.
#pragma once

#include <cstdint>
#include <vector>

#include "core/kernel/window_sums.hpp"
#include "core/template/plan.hpp"

namespace quillet {

// A plan cut between two runs into a head and a tail, and the tail's template moments. The
// nearer the floor is to 1, the smaller a head bounds the rest well enough: split_plan gives
// it 4 (1 - floor) of the pixels, from a sixteenth to a half.
struct PlanSplit {
    std::uint32_t head_runs = 0;                      // runs of the head; all of them when the plan has one run
    std::vector<std::uint32_t> head_ends, tail_ends;  // each part's block ends, as PlanSpans reads them
    std::uint64_t tail_n = 0, tail_sum = 0, tail_sum_sq = 0;
};

PlanSplit split_plan(const TemplatePlan& plan, float floor);

// What bounded_row_sums reuses from row to row.
struct BoundScratch {
    std::vector<WindowSums> head, tail;
    std::vector<std::size_t> needed;
    std::vector<PreparedRow> rows;
};

// The least floor worth bounding: below it, too many placements of a look-alike could reach it.
inline constexpr float kBoundedFloor = 0.75f;

// The sums `kernel` gives placements 0 to count - 1 of a band whose template rows are rows[0]
// to rows[plan.height - 1], for every placement whose ZNCC may reach `floor` > 0; every other
// placement gets zero sums (a flat window, which has no score). `out` has room as the kernel's.
// For plans of fewer than kMaxPixelsForDoubleMoments pixels, whose moments doubles hold exactly.
void bounded_row_sums(WindowSumsRow kernel, const PreparedRow* rows, const TemplatePlan& plan, const PlanSplit& split,
                      std::size_t count, float floor, WindowSums* out, BoundScratch& scratch);

}  // namespace quillet
