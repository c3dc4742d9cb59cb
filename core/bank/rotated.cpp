/*
 * Validates compile settings and angle steps, and builds the rotated templates that rotation slots
 * hold. One pose's template starts from level 0, which is scaled with its mask unless the scale is
 * 1. It is then rotated, halved once per level and made into a TemplatePlan, and
 * build_level_rotations does this for every pose of a grid in parallel. A RotationSlot owns one
 * such template behind an atomic pointer that is set at most once.
 */
#include "core/bank/rotated.hpp"

#include <cmath>
#include <optional>

#include <tbb/parallel_for.h>

#include "core/image/pyramid.hpp"
#include "core/template/scale.hpp"
#include "core/util/interrupt.hpp"

namespace quillet {

namespace {

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

}  // namespace

Status CompileConfig::validate() const {
    if (max_levels == 0) return fail(err::InvalidConfig{"max_levels must be at least 1"});
    if (!positive_finite(coarse_step_deg)) return fail(err::InvalidConfig{"coarse_step_deg must be a positive finite value"});
    // A coarser grid has fewer than four angles or none near 0: its coarse search finds nothing.
    if (coarse_step_deg > kMaxCoarseStepDeg) return fail(err::InvalidConfig{"coarse_step_deg must be at most 90 degrees"});
    if (!positive_finite(min_step_deg)) return fail(err::InvalidConfig{"min_step_deg must be a positive finite value"});
    // Runs only after both steps are known to be positive and finite.
    if (coarse_step_deg < min_step_deg) return fail(err::InvalidConfig{"min_step_deg must not exceed coarse_step_deg"});
    return {};
}

Status check_angle_step(float step_deg) {
    // A step of 0.001 degrees gives exactly 360000 angles and passes; 0.0009 gives 400000 and
    // fails.
    if (positive_finite(step_deg) && grid_exceeds_max_angles(-180.0f, 180.0f, step_deg)) {
        return fail(err::InvalidConfig{"angle step below 0.001 degrees: an angle grid would hold more than 360000 angles"});
    }
    return {};
}

// The slot owns whatever store kept.
RotationSlot::~RotationSlot() { delete value_.load(std::memory_order_acquire); }

const RotatedTemplate& RotationSlot::store(std::unique_ptr<RotatedTemplate> value) const {
    if (!value) fatal("rotation slot stores a built template");
    const RotatedTemplate* current = nullptr;
    // Release publishes the finished template to readers that acquire the pointer; the loser
    // acquires the winner's template, and its own is freed when `value` goes out of scope.
    if (value_.compare_exchange_strong(current, value.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        // The slot takes ownership, so the returned reference lives as long as the slot.
        return *value.release();
    }
    return *current;
}

Result<RotatedImage> rotate_downsample_to_level(const ImageView& src, std::uint8_t fill_value, std::size_t level, float angle_deg,
                                                std::span<const std::uint8_t> counted) {
    // Rotation runs at full resolution, before any halving.
    RotatedImage current = rotate_u8_bilinear_masked(src, fill_value, angle_deg, counted);
    for (std::size_t i = 0; i < level; ++i) {
        // The first failed halving returns its error.
        OwnedImage image = QUILLET_TRY(downsample_u8_2x2_box(current.image.view()));
        auto mask = QUILLET_TRY(downsample_mask_2x2_all(current.mask, current.image.width(), current.image.height()));
        current = RotatedImage{std::move(image), std::move(mask)};
    }
    return current;
}

Result<RotatedTemplate> build_rotated_template(const ImageView& level0, std::uint8_t fill_value, std::size_t level, float angle_deg,
                                               std::span<const std::uint8_t> counted, float scale) {
    std::optional<RotatedImage> scaled;
    // `scaled` keeps the scaled image and mask alive while the rotation reads them.
    if (scale != 1.0f) scaled = scale_u8_masked(level0, counted, scale);
    const RotatedImage rotated =
        QUILLET_TRY(scaled ? rotate_downsample_to_level(scaled->image.view(), fill_value, level, angle_deg, scaled->mask)
                           : rotate_downsample_to_level(level0, fill_value, level, angle_deg, counted));
    return RotatedTemplate{QUILLET_TRY(TemplatePlan::from_masked(rotated.image.view(), rotated.mask))};
}

std::vector<Result<RotatedTemplate>> build_level_rotations(const ImageView& level0, std::uint8_t fill_value, std::size_t level,
                                                           const PoseGrid& grid, std::span<const std::uint8_t> counted) {
    const auto poses = grid.iter();
    std::vector<Result<RotatedTemplate>> results(poses.size());
    tbb::parallel_for(std::size_t{0}, poses.size(), [&](std::size_t i) {
        // Each index writes only its own entry; once interrupted, the poses not yet started record
        // Interrupted instead of building.
        results[i] = interrupt::interrupted()
                         ? fail(err::Interrupted{})
                         : build_rotated_template(level0, fill_value, level, poses[i].angle_deg, counted, poses[i].scale);
    });
    return results;
}

}  // namespace quillet
