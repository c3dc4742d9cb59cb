/*
 * Builds and queries the pose grids of a search. create counts the angles of [start, end) at a
 * step after refusing bad parameters, and with_scales multiplies that count by an axis from
 * ScaleRange::level_axis. Angles and scales are never stored: angle_at, scale_at and the neighbour
 * and window queries recompute them from the pose index, scale index * angle count + angle index.
 */
#include "core/bank/pose_grid.hpp"

#include <algorithm>
#include <cmath>

namespace quillet {

Result<PoseGrid> PoseGrid::create(float start_deg, float end_deg, float step_deg) {
    // Non-finite bounds would keep the counting loop below from ever stopping.
    if (!std::isfinite(step_deg) || !std::isfinite(start_deg) || !std::isfinite(end_deg)) {
        return fail(err::InvalidAngleGrid{"non-finite angle grid parameters"});
    }
    if (step_deg <= 0.0f) return fail(err::InvalidAngleGrid{"step_deg must be > 0"});
    if (grid_exceeds_max_angles(start_deg, end_deg, step_deg)) {
        return fail(err::InvalidAngleGrid{"too many angles (at most 360000)"});
    }
    // Counts each i with start + i * step < end, so end is excluded: -180 to 180 at a step of 10
    // gives 36 angles.
    std::size_t count = 0;
    while (static_cast<float>(count) * step_deg + start_deg < end_deg) ++count;
    if (count == 0) return fail(err::InvalidAngleGrid{"angle grid produced no samples"});
    return PoseGrid{count, start_deg, end_deg, step_deg};
}

PoseGrid PoseGrid::with_scales(ScaleAxis axis) const {
    PoseGrid grid = *this;
    // angle_count() still reads this grid's own scale count, so the angles stay the same: 36
    // angles on 5 scales give 180 poses.
    grid.count = angle_count() * axis.count;
    grid.scales = axis;
    return grid;
}

Status ScaleRange::validate() const {
    if (lo == 1.0f && hi == 1.0f && step == 0.0f) return {};
    if (!(std::isfinite(lo) && std::isfinite(hi) && std::isfinite(step) && lo > 0.0f && lo <= hi && step >= 1e-6f))
        return fail(err::InvalidConfig{"a scale range needs finite 0 < lo <= hi and a step of at least 1e-6"});
    // The finest grid holds about ln(hi / lo) / ln(1 + step) steps: 0.5 to 2 at a step of 0.1
    // gives about 14.5.
    if ((std::log(double{hi}) - std::log(double{lo})) / std::log1p(double{step}) > static_cast<double>(kMaxGridAngles))
        return fail(err::InvalidConfig{"scale range too wide for its step: the levels' grids would hold more than 360000 poses"});
    return {};
}

ScaleAxis ScaleRange::level_axis(std::size_t level) const {
    if (!searched()) return {};
    // Level L's ratio is (1 + step)^(2^L), with L held at 30: a step of 0.1 gives 1.1, 1.21 and
    // 1.4641.
    const double ratio = std::pow(1.0 + double{step}, std::ldexp(1.0, static_cast<int>(std::min<std::size_t>(level, 30))));
    // A scale whose half-step band barely reaches the range is left out: the end lies little
    // more than half a step from the next scale in, which the finer levels still find. Level 0
    // reaches a whole step past either end, so that a copy at an end has a scale on each side
    // to fit the final parabola between.
    const double half = (level == 0 ? 1.0 : 0.4) * std::log(ratio);
    // With 0.5 to 2 at 0.1, level 0: ceil((-0.693 - 0.095) / 0.095) = -8 and likewise last = 8, so
    // 17 scales. The 1e-9 keeps exact multiples inside.
    const auto first = static_cast<long>(std::ceil((std::log(double{lo}) - half) / std::log(ratio) - 1e-9));
    const auto last = std::max(first, static_cast<long>(std::floor((std::log(double{hi}) + half) / std::log(ratio) + 1e-9)));
    const auto r = static_cast<float>(ratio);
    return ScaleAxis{static_cast<std::size_t>(last - first + 1), first, r};
}

float ScaleAxis::at(std::size_t j) const {
    const long power = first + static_cast<long>(j);
    return power == 0 ? 1.0f : std::pow(ratio, static_cast<float>(power));
}

std::size_t ScaleAxis::nearest(float scale) const {
    if (count == 1 || !(scale > 0.0f)) return 0;
    // Scale 1 on an axis with first -8 gives index 8; the clamp sends scales beyond the axis to
    // its ends.
    const double j = std::round(std::log(double{scale}) / std::log(double{ratio})) - static_cast<double>(first);
    return static_cast<std::size_t>(std::clamp(j, 0.0, static_cast<double>(count - 1)));
}

float PoseGrid::angle_at(std::size_t i) const {
    const float product = static_cast<float>(i % angle_count()) * step_deg;
    return wrap_deg(product + start_deg);
}

std::vector<PoseGrid::Pose> PoseGrid::iter() const {
    std::vector<Pose> poses;
    poses.reserve(count);
    for (std::size_t i = 0; i < count; ++i) poses.push_back(Pose{i, angle_at(i), scale_at(i)});
    return poses;
}

std::vector<std::size_t> PoseGrid::poses_within(float center_deg, float half_range_deg, float center_scale,
                                                 std::size_t scale_steps) const {
    const std::vector<std::size_t> angles = indices_within(center_deg, half_range_deg);
    const std::size_t j = scales.nearest(center_scale), n = angle_count();
    std::vector<std::size_t> poses;
    // The loop runs over scales in the outer loop and ascending angles in the inner one, so the
    // poses come out ascending; the scale index stays within [0, count).
    for (std::size_t s = j > scale_steps ? j - scale_steps : 0; s < scales.count && s <= j + scale_steps; ++s)
        for (std::size_t a : angles) poses.push_back(s * n + a);
    return poses;
}

std::size_t PoseGrid::angle_neighbour(std::size_t i, std::ptrdiff_t steps) const {
    const auto n = static_cast<std::ptrdiff_t>(angle_count());
    const auto a = static_cast<std::ptrdiff_t>(i) % n;
    // Wraps the angle index both ways within i's scale: with 36 angles, pose 37 and steps -2 give
    // pose 71.
    return i - static_cast<std::size_t>(a) + static_cast<std::size_t>(((a + steps) % n + n) % n);
}

std::optional<std::size_t> PoseGrid::scale_neighbour(std::size_t i, std::ptrdiff_t steps) const {
    const auto n = static_cast<std::ptrdiff_t>(angle_count());
    const auto s = static_cast<std::ptrdiff_t>(i) / n + steps;
    if (s < 0 || s >= static_cast<std::ptrdiff_t>(scales.count)) return std::nullopt;
    return static_cast<std::size_t>(s * n + static_cast<std::ptrdiff_t>(i) % n);
}

std::vector<std::size_t> PoseGrid::indices_within(float center_deg, float half_range_deg) const {
    std::vector<std::size_t> indices;
    // A negative or NaN half range, or a non-finite centre, gives no indices.
    if (!(half_range_deg >= 0.0f) || !std::isfinite(center_deg)) return indices;
    const std::size_t count = angle_count();
    auto within = [&](std::size_t i) { return std::fabs(wrap_deg(angle_at(i) - center_deg)) <= half_range_deg; };
    // Refinement windows ask this of fine grids of hundreds of angles, a few at a time: only
    // the indices whose unwrapped angle start + i step lies near center + 360 m can pass, so
    // those are tested, with a margin of two steps for rounding, for each turn m the grid spans.
    const double step = step_deg, start = start_deg, half = std::min(double{half_range_deg}, 180.0);
    const double last = start + step * static_cast<double>(count);
    // m runs from a turn below the first whose window reaches the start, until the window passes a
    // turn beyond the last angle.
    for (double m = std::floor((start - center_deg - half) / 360.0) - 1; center_deg + 360.0 * m - half <= last + 360.0; ++m) {
        // Start -180, step 10, centre 25, half 12, m 0: mid is 20.5 and reach 3.2, so indices 18
        // to 23 are tested and 20 and 21 pass.
        const double mid = (center_deg + 360.0 * m - start) / step, reach = half / step + 2.0;
        const double lo = std::max(0.0, std::ceil(mid - reach)), hi = std::min(static_cast<double>(count) - 1, std::floor(mid + reach));
        for (double i = lo; i <= hi; ++i)
            if (within(static_cast<std::size_t>(i))) indices.push_back(static_cast<std::size_t>(i));
    }
    // Different turns can test the same index.
    std::ranges::sort(indices);
    indices.erase(std::ranges::unique(indices).begin(), indices.end());
    return indices;
}

bool grid_exceeds_max_angles(float start_deg, float end_deg, float step_deg) {
    // 360 / 0.001 = 360000 passes; any finer step fails.
    const double span = static_cast<double>(end_deg) - static_cast<double>(start_deg);
    return span / static_cast<double>(step_deg) > static_cast<double>(kMaxGridAngles);
}

bool AngleRange::holds(float deg, float slack_deg) const {
    if (span_deg >= 360.0f) return true;
    const float half = span_deg / 2.0f;
    return std::fabs(wrap_deg(deg - (lo_deg + half))) <= half + slack_deg;
}

float AngleRange::clamp(float deg) const {
    if (holds(deg)) return deg;
    const float half = span_deg / 2.0f;
    // The sign of the offset from the arc's middle picks the end: lo -30 with span 60 sends 90 to
    // 30 and -100 to -30.
    return wrap_deg(wrap_deg(deg - (lo_deg + half)) > 0.0f ? lo_deg + span_deg : lo_deg);
}

float wrap_deg(float a) {
    // fmod keeps a's sign; the shifts map (-360, 360) into [-180, 180), so 540 gives -180.
    float m = std::fmod(a, 360.0f);
    if (m < -180.0f) m = m + 360.0f;
    if (m >= 180.0f) m = m - 360.0f;
    return m;
}

float level_step_deg(float coarse_step_deg, float min_step_deg, std::size_t num_levels, std::size_t level) {
    // level must be below num_levels, since the subtraction is unsigned. Coarse 10, minimum 0.5,
    // six levels: level 5 gets 10, and level 0 gets 10 / 32 = 0.3125, raised to 0.5.
    const std::size_t e = std::min<std::size_t>((num_levels - 1) - level, 64);
    const float d = std::ldexp(1.0f, static_cast<int>(e));
    const float s = coarse_step_deg / d;
    return std::fmax(s, min_step_deg);
}

}  // namespace quillet
