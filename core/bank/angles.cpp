/*
 * Builds and queries regular angle grids: create counts the angles start + i step that fall below
 * end, angle_at recomputes each one on demand and wraps it into [-180, 180), and indices_within
 * finds the indices near a center without testing the whole grid. AngleRange tests and clamps
 * angles against an arc, and level_step_deg halves a coarse step per finer level. create runs
 * grid_exceeds_max_angles before counting, so the count loop stays bounded.
 */
#include "core/bank/angles.hpp"

#include <algorithm>
#include <cmath>

namespace quillet {

Result<AngleGrid> AngleGrid::create(float start_deg, float end_deg, float step_deg) {
    // Non-finite bounds would keep the counting loop below from ever stopping.
    if (!std::isfinite(step_deg) || !std::isfinite(start_deg) || !std::isfinite(end_deg)) {
        return fail(err::InvalidAngleGrid{"non-finite angle grid parameters"});
    }
    if (step_deg <= 0.0f) return fail(err::InvalidAngleGrid{"step_deg must be > 0"});
    if (grid_exceeds_max_angles(start_deg, end_deg, step_deg)) {
        return fail(err::InvalidAngleGrid{"too many angles (at most 360000)"});
    }
    std::size_t count = 0;
    while (static_cast<float>(count) * step_deg + start_deg < end_deg) ++count;
    if (count == 0) return fail(err::InvalidAngleGrid{"angle grid produced no samples"});
    return AngleGrid{count, start_deg, end_deg, step_deg};
}

float AngleGrid::angle_at(std::size_t i) const {
    const float product = static_cast<float>(i) * step_deg;
    return wrap_deg(product + start_deg);
}

std::vector<std::pair<std::size_t, float>> AngleGrid::iter() const {
    std::vector<std::pair<std::size_t, float>> pairs;
    pairs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) pairs.emplace_back(i, angle_at(i));
    return pairs;
}

std::vector<std::size_t> AngleGrid::indices_within(float center_deg, float half_range_deg) const {
    std::vector<std::size_t> indices;
    // A NaN half range fails the >= test, so it returns no indices.
    if (!(half_range_deg >= 0.0f) || !std::isfinite(center_deg)) return indices;
    auto within = [&](std::size_t i) { return std::fabs(wrap_deg(angle_at(i) - center_deg)) <= half_range_deg; };
    // Refinement windows ask this of fine grids of hundreds of angles, a few at a time: only
    // the indices whose unwrapped angle start + i step lies near center + 360 m can pass, so
    // those are tested, with a margin of two steps for rounding, for each turn m the grid spans.
    const double step = step_deg, start = start_deg, half = std::min(double{half_range_deg}, 180.0);
    const double last = start + step * static_cast<double>(count);
    // m starts one turn below the lowest turn that can reach the grid and stops once the shifted
    // center lies past the grid's last angle plus a turn.
    for (double m = std::floor((start - center_deg - half) / 360.0) - 1; center_deg + 360.0 * m - half <= last + 360.0; ++m) {
        // mid is the fractional index where center + 360 m falls: start -180, step 1, center 10, m
        // 0 gives mid 190, and half 5 gives reach 7, so indices 183 to 197 are tested.
        const double mid = (center_deg + 360.0 * m - start) / step, reach = half / step + 2.0;
        const double lo = std::max(0.0, std::ceil(mid - reach)), hi = std::min(static_cast<double>(count) - 1, std::floor(mid + reach));
        for (double i = lo; i <= hi; ++i)
            if (within(static_cast<std::size_t>(i))) indices.push_back(static_cast<std::size_t>(i));
    }
    // With a half range near 180, neighbouring turns test overlapping indices, so duplicates are
    // removed here.
    std::ranges::sort(indices);
    indices.erase(std::ranges::unique(indices).begin(), indices.end());
    return indices;
}

bool grid_exceeds_max_angles(float start_deg, float end_deg, float step_deg) {
    const double span = static_cast<double>(end_deg) - static_cast<double>(start_deg);
    return span / static_cast<double>(step_deg) > static_cast<double>(kMaxGridAngles);
}

bool AngleRange::holds(float deg, float slack_deg) const {
    if (span_deg >= 360.0f) return true;
    const float half = span_deg / 2.0f;
    // Measures from the arc's middle: lo 0, span 90 gives middle 45 and accepts offsets up to 45
    // plus slack.
    return std::fabs(wrap_deg(deg - (lo_deg + half))) <= half + slack_deg;
}

float AngleRange::clamp(float deg) const {
    if (holds(deg)) return deg;
    const float half = span_deg / 2.0f;
    // A positive offset from the middle picks the upper end: lo 0, span 90, deg 100 gives offset
    // 55 and returns 90.
    return wrap_deg(wrap_deg(deg - (lo_deg + half)) > 0.0f ? lo_deg + span_deg : lo_deg);
}

float wrap_deg(float a) {
    // fmod keeps the sign of a, so m lies in (-360, 360) and one shift either way lands it in
    // range.
    float m = std::fmod(a, 360.0f);
    if (m < -180.0f) m = m + 360.0f;
    if (m >= 180.0f) m = m - 360.0f;
    return m;
}

float level_step_deg(float coarse_step_deg, float min_step_deg, std::size_t num_levels, std::size_t level) {
    // Expects level < num_levels; 4 levels, coarse step 8: level 0 gives e 3 and step 1, level 3
    // gives 8.
    const std::size_t e = std::min<std::size_t>((num_levels - 1) - level, 64);
    const float d = std::ldexp(1.0f, static_cast<int>(e));
    const float s = coarse_step_deg / d;
    return std::fmax(s, min_step_deg);
}

}  // namespace quillet
