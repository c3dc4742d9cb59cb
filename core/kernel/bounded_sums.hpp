// Row sums for scans that keep only the placements reaching a high ZNCC floor. The kernel sums
// the plan's first runs with products and the whole plan's image sums alone; Cauchy-Schwarz over
// the runs still to come bounds what their products can add, and only the placements whose
// bound reaches the floor get the next runs' products, to be bounded again. Where a search holds
// a near-perfect match already, this spares a window of look-alikes most of its products.
#pragma once

#include <cstdint>
#include <vector>

#include "core/kernel/window_sums.hpp"
#include "core/template/plan.hpp"

namespace quillet {

// A plan cut between runs into parts summed one after another, and the template moments of
// what follows each part. The nearer the floor is to 1, the smaller a first part bounds the
// rest well enough: split_plan gives it 4 (1 - floor) of the pixels, from a sixteenth to a half,
// and, when that is at most a quarter, a second part up to half of them; the last part takes the
// rest.
struct PlanSplit {
    struct Part {
        std::uint32_t first_run = 0;
        std::vector<std::uint32_t> ends;  // its block ends, as PlanSpans reads them from first_run
        std::uint64_t rest_n = 0, rest_sum = 0, rest_sum_sq = 0;  // the runs after it
    };
    std::vector<Part> parts;  // one when the plan has one run: nothing to bound
};

PlanSplit split_plan(const TemplatePlan& plan, float floor);

// What bounded_row_sums reuses from row to row.
struct BoundScratch {
    std::vector<WindowSums> known, whole, part;
    std::vector<std::size_t> needed, kept;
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
