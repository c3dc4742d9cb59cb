// The metrics a search scores with, one row of a table each: what the search, the candidate
// policy, the requests and the surfaces know of a metric, so that none of them asks which one
// it runs. How a placement is scored exactly is the metric's score in score.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace quillet {

enum class Metric : std::uint8_t { Zncc = 0, Ssd = 1 };

struct MetricTraits {
    Metric metric;
    const char* name;  // the word settings, model files and the command line use
    float best;        // a perfect match's score; no placement scores higher
    // Coarse levels keep an exact copy's score within a margin known from the template
    // (CompiledTemplate::phase_margins): the adaptive rules keep candidates by that margin, and
    // the near-ties within it.
    bool phase_margin;
    // A placement's score is bounded from its window's sums and part of its products before it
    // is scored (bounded_sums.hpp), so scans that need only placements above a floor skip most.
    bool bounded;
};

inline constexpr MetricTraits kMetrics[] = {
    {Metric::Zncc, "zncc", 1.0f, true, true},
    {Metric::Ssd, "ssd", 0.0f, false, false},
};

constexpr const MetricTraits& traits(Metric metric) { return kMetrics[static_cast<std::size_t>(metric)]; }

static_assert([] {
    for (std::size_t i = 0; i < std::size(kMetrics); ++i)
        if (static_cast<std::size_t>(kMetrics[i].metric) != i) return false;
    return true;
}(), "a metric's row is its value");

}  // namespace quillet
