// The one definition of each score, from a placement's exact sums. Every path (serial,
// parallel, masked, unmasked, refinement) scores through these, so a placement has the same
// score bits whichever path reaches it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/kernel/metric.hpp"
#include "core/kernel/window_sums.hpp"
#include "core/template/plan.hpp"

namespace quillet {

inline constexpr float kNoScore = -std::numeric_limits<float>::infinity();

namespace score_detail {

// Below this many pixels every n * sum and sum * sum term is below 2^62.
inline constexpr std::uint64_t kMaxPixelsFor64Bits = std::uint64_t{1} << 23;

// C = n * Stv - St * Sv and B = n * Svv - Sv^2, exact in integers of type I, then each
// rounded once to the nearest double.
template <class I>
double cross_moment(const TemplatePlan& plan, const WindowSums& s) {
    return static_cast<double>(static_cast<I>(plan.n) * static_cast<I>(s.stv) - static_cast<I>(plan.sum) * static_cast<I>(s.sv));
}

template <class I>
double window_moment(const TemplatePlan& plan, const WindowSums& s) {
    return static_cast<double>(static_cast<I>(plan.n) * static_cast<I>(s.svv) - static_cast<I>(s.sv) * static_cast<I>(s.sv));
}

template <class I>
float zncc_score(const TemplatePlan& plan, const WindowSums& s, float min_var_i, float floor) {
    const double c = cross_moment<I>(plan, s);
    // A score below zero cannot reach a positive floor.
    if (floor > 0.0f && c <= 0.0) return kNoScore;
    const double b = window_moment<I>(plan, s);
    // B is a whole number: at B = 0 the window is flat (and C = 0), and any other window has
    // B / n >= 1 / n, so a min_var_i below that needs no division.
    if (b == 0.0) return kNoScore;
    const double min_var = min_var_i;
    if (min_var >= plan.min_window_var && b / static_cast<double>(plan.n) <= min_var) return kNoScore;
    const double ab = plan.var_t * b;
    // C^2 short of floor^2 * A * B by more than the rounding of these products and of the
    // final float means a score below floor.
    if (floor > 0.0f && c * c < (1.0 - 1e-6) * (double{floor} * floor) * ab) return kNoScore;
    const double score = c / std::sqrt(ab);
    if (!std::isfinite(score)) return kNoScore;
    return static_cast<float>(std::clamp(score, -1.0, 1.0));
}

}  // namespace score_detail

// ZNCC = C / sqrt(A * B): one double product, a correctly rounded root and one division,
// clamped to [-1, 1] and rounded once to a float. No score when the window variance B / n
// (one double division) is at most min_var_i. A placement whose score is certainly below
// `floor` may come back as kNoScore without the root and the division.
inline float zncc_score(const TemplatePlan& plan, const WindowSums& s, float min_var_i, float floor = kNoScore) {
    using namespace score_detail;
    return plan.n < kMaxPixelsFor64Bits ? zncc_score<std::int64_t>(plan, s, min_var_i, floor)
                                        : zncc_score<__int128>(plan, s, min_var_i, floor);
}

// -D with D = sum of (v - t)^2 = Stt + Svv - 2 Stv, exact until it is rounded once to a
// float; a perfect match scores -0.0.
inline float ssd_score(const TemplatePlan& plan, const WindowSums& s) {
    const std::uint64_t d = plan.sum_sq + s.svv - 2 * s.stv;
    return -static_cast<float>(d);
}

inline float score_of(Metric metric, const TemplatePlan& plan, const WindowSums& s, float min_var_i, float floor = kNoScore) {
    return metric == Metric::Ssd ? ssd_score(plan, s) : zncc_score(plan, s, min_var_i, floor);
}

}  // namespace quillet
