/*
 * Fits a parabola through three equally spaced scores to place a peak between samples, and applies
 * it to each axis of a 3x3 score neighbourhood.
 */
#include "core/subpixel/parabola.hpp"

#include <cmath>

namespace quillet {

namespace {

// Curvatures flatter than this give vertices dominated by rounding noise.
constexpr float kMinCurvature = 1e-6f;

}  // namespace

std::optional<float> quad_peak_offset_1d(float s_minus, float s_zero, float s_plus) {
    if (!std::isfinite(s_minus) || !std::isfinite(s_zero) || !std::isfinite(s_plus)) return std::nullopt;
    // denom is the second difference. For example, scores 0.6, 0.9, 0.8 give 0.6 - 1.8 + 0.8 =
    // -0.4, and an offset of ((0.6 - 0.8) * 0.5) / -0.4 = 0.25 toward s_plus.
    const float denom = (s_minus - (s_zero + s_zero)) + s_plus;
    if (denom >= 0.0f) return std::nullopt;  // flat or a valley: no maximum
    if (std::fabs(denom) < kMinCurvature) return std::nullopt;
    const float offset = ((s_minus - s_plus) * 0.5f) / denom;
    if (!std::isfinite(offset) || std::fabs(offset) > 1.0f) return std::nullopt;
    return offset;
}

SubpixelPos refine_subpixel_2d(std::size_t x, std::size_t y, const std::array<float, 9>& scores) {
    const float centre = scores[4];
    // Indices 3 and 5 are the left and right neighbours, and 1 and 7 are the ones above and below.
    const float dx = quad_peak_offset_1d(scores[3], centre, scores[5]).value_or(0.0f);
    const float dy = quad_peak_offset_1d(scores[1], centre, scores[7]).value_or(0.0f);
    return SubpixelPos{static_cast<float>(x) + dx, static_cast<float>(y) + dy};
}

}  // namespace quillet
