// The match configuration and the records passed between search stages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/bank/pose_grid.hpp"
#include "core/candidate/topk.hpp"
#include "core/kernel/score.hpp"
#include "core/util/error.hpp"

namespace quillet {

enum class RotationMode : std::uint8_t { Disabled = 0, Enabled = 1 };

struct MatchConfig {
    Metric metric = Metric::Zncc;
    RotationMode rotation = RotationMode::Disabled;
    bool parallel = false;
    std::size_t max_image_levels = 6;
    std::size_t beam_width = 8;
    std::size_t per_angle_topk = 3;
    std::size_t nms_radius = 6;
    std::size_t roi_radius = 8;
    std::size_t angle_half_range_steps = 2;
    float min_var_i = 1e-8f;
    float min_score = -std::numeric_limits<float>::infinity();
    // A bound on one call rather than a setting of the search: a search still scanning at this
    // time stops with err::TimedOut; none by default. find() searches with the one its
    // SearchRequest's config carries (matcher_for, core/find/find.cpp).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // The arc of angles a rotated search may report; the whole circle by default. find() sets it
    // from its SearchRequest's angle_range, and to angle 0 alone for a scale search without
    // rotation (matcher_for, core/find/find.cpp). Each level scans the grid angles near the arc
    // (stage_scans.hpp, searched_angle), and the final angle is clamped to it.
    AngleRange angle_range;

    Status validate() const;
};

// One hypothesis carried from the coarsest level down to level 0.
struct Candidate {
    std::size_t level = 0;
    std::size_t x = 0;
    std::size_t y = 0;
    std::size_t pose = 0;  // the pose: its angle and scale
    float angle_deg = 0.0f;
    float scale = 1.0f;
    float score = 0.0f;
    // Kept beyond the beam as a near-tie of the best: the next level checks it in a small
    // window (window_of) instead of a roi_radius one.
    bool near_tie = false;
};

// The candidate's placement, pose and score; its coordinates came from a peak's.
inline Peak peak_of(const Candidate& c) {
    return Peak{static_cast<std::uint32_t>(c.x), static_cast<std::uint32_t>(c.y), static_cast<std::uint32_t>(c.pose), c.score};
}

// A placement of level 0 at a pose of its grid (index 0 without poses).
struct GridPose {
    std::size_t x = 0;
    std::size_t y = 0;
    std::size_t pose = 0;
};

// The reported pose is the refined one (sub-pixel place, sub-step angle and scale); the score is
// the exact score at `grid`, the grid pose the refinement started from.
struct Match {
    float x = 0.0f;
    float y = 0.0f;
    float angle_deg = 0.0f;
    float score = 0.0f;
    float scale = 1.0f;
    GridPose grid;
};

}  // namespace quillet
