// The pose grids a search enumerates, one per template level: regular angles over
// [-180, 180) times a geometric grid of scales, coarser levels coarser steps. A pose index runs
// over both axes (scale index * angles + angle index); without a scale range the grid holds one
// scale, 1. Which poses a search visits is the request's: the angle range, and the compiled
// scale range.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/util/error.hpp"

namespace quillet {

// No grid holds more angles than this, the full circle at a 0.001-degree step. Every grid costs
// one rotation slot per angle, and finer steps buy nothing measurable; at subnormal steps
// merely counting the angles would not finish.
inline constexpr std::size_t kMaxGridAngles = 360000;

// The scales of a grid: ratio^(first + j) for j < count; the power 0 is exactly 1.
struct ScaleAxis {
    std::size_t count = 1;
    long first = 0;
    float ratio = 1.0f;

    float at(std::size_t j) const;
    // The index of the scale nearest `scale` on a log scale, clamped to the axis.
    std::size_t nearest(float scale) const;
};

// Poses: every angle at every scale, index = scale index * angles + angle index.
struct PoseGrid {
    std::size_t count = 0;  // poses
    float start_deg = -180.0f;
    float end_deg = 180.0f;
    float step_deg = 0.0f;
    ScaleAxis scales;

    static Result<PoseGrid> create(float start_deg, float end_deg, float step_deg);
    // The same angles at every scale of `axis`.
    PoseGrid with_scales(ScaleAxis axis) const;

    std::size_t angle_count() const { return count / scales.count; }
    // wrap_deg(a * step + start) of pose i's angle index a, in 32-bit floats; angles are never stored.
    float angle_at(std::size_t i) const;
    float scale_at(std::size_t i) const { return scales.at(i / angle_count()); }
    // (pose, angle, scale) of every pose, in index order.
    struct Pose {
        std::size_t index;
        float angle_deg;
        float scale;
    };
    std::vector<Pose> iter() const;
    // Ascending angle indices (poses of the first scale) whose circular distance to center_deg
    // is at most half_range_deg.
    std::vector<std::size_t> indices_within(float center_deg, float half_range_deg) const;
    // Ascending poses with those angles, at the scales within `scale_steps` of the one nearest
    // center_scale.
    std::vector<std::size_t> poses_within(float center_deg, float half_range_deg, float center_scale,
                                          std::size_t scale_steps) const;
    // The pose `steps` angle steps from pose i at its scale (the angles wrap), and the pose
    // `steps` scales from it at its angle, if the axis holds that scale.
    std::size_t angle_neighbour(std::size_t i, std::ptrdiff_t steps) const;
    std::optional<std::size_t> scale_neighbour(std::size_t i, std::ptrdiff_t steps) const;
};

// The scales a search covers, lo to hi, and the step of level 0's grid between neighbouring
// scales (a ratio of 1 + step); each coarser level squares its ratio. The grids are anchored at
// scale 1, so an exact copy's scale is on every level's grid when the range holds it.
struct ScaleRange {
    float lo = 1.0f;
    float hi = 1.0f;
    float step = 0.0f;  // 0 with lo = hi = 1: no scale search

    bool searched() const { return step > 0.0f; }
    // Unless lo = hi = 1 and step = 0: 0 < lo <= hi, all finite, step at least 1e-6, and the
    // finest grid at most kMaxGridAngles scales (beyond, the counts would not fit in integers).
    Status validate() const;
    // The grid scales within 0.4 of a step of [lo, hi] at `level` (level 0: a step); one scale,
    // 1, unless searched.
    ScaleAxis level_axis(std::size_t level) const;
    float clamp(float scale) const { return searched() ? std::clamp(scale, lo, hi) : scale; }
};

// An arc of the circle: the angles from lo_deg turning up by at most span_deg; the whole circle
// by default.
struct AngleRange {
    float lo_deg = -180.0f;
    float span_deg = 360.0f;

    // Whether `deg` lies on the arc widened by `slack_deg` at either end.
    bool holds(float deg, float slack_deg = 0.0f) const;
    // `deg` if the arc holds it, else the nearer end.
    float clamp(float deg) const;
};

// Whether [start_deg, end_deg) at step_deg would hold more than kMaxGridAngles angles, judged
// from (end - start) / step in 64-bit floats before any counting. Expects finite values, step > 0.
bool grid_exceeds_max_angles(float start_deg, float end_deg, float step_deg);

// Into [-180, 180): 180 -> -180, 190 -> -170, -190 -> 170.
float wrap_deg(float a);

// The step of `level` in a template of `num_levels` levels: coarse at the coarsest level,
// halved per finer level, never below min_step_deg.
float level_step_deg(float coarse_step_deg, float min_step_deg, std::size_t num_levels, std::size_t level);

}  // namespace quillet
