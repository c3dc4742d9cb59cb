// The one definition of each score, from a placement's exact sums. Every path (serial,
// parallel, masked, unmasked, refinement) scores through these, so a placement has the same
// score bits whichever path reaches it.
#pragma once

#include <cstdint>
#include <limits>

#include "core/kernel/window_sums.hpp"
#include "core/template/plan.hpp"

namespace quillet {

enum class Metric : std::uint8_t { Zncc = 0, Ssd = 1 };

inline constexpr float kNoScore = -std::numeric_limits<float>::infinity();

// ZNCC = C / sqrt(A * B) with B = n*Svv - Sv^2 and C = n*Stv - St*Sv exact, then one double
// product, a correctly rounded root and one division, clamped to [-1, 1] and rounded once to
// a float. No score when the window variance B / n is at most min_var_i.
float zncc_score(const TemplatePlan& plan, const WindowSums& s, float min_var_i);

// Negated sum of squared differences, exact until it is rounded once to a float; a perfect
// match scores -0.0.
float ssd_score(const TemplatePlan& plan, const WindowSums& s);

inline float score_of(Metric metric, const TemplatePlan& plan, const WindowSums& s, float min_var_i) {
    return metric == Metric::Ssd ? ssd_score(plan, s) : zncc_score(plan, s, min_var_i);
}

}  // namespace quillet
