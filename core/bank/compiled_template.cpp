#include "core/bank/compiled_template.hpp"

#include <cmath>

#include "core/image/pyramid.hpp"
#include "core/template/phase_margin.hpp"

namespace quillet {

namespace {

// The template's pyramid with each level's plan (or why it has none): the pixels of the level
// that count, under the source's mask halved as the image is. Coarse levels leave together with
// their plans.
struct Levels {
    std::vector<OwnedImage> images;
    std::vector<Result<TemplatePlan>> plans;

    std::size_t size() const { return images.size(); }
    const TemplatePlan& plan(std::size_t level) const { return *plans[level]; }
    void pop() {
        images.pop_back();
        plans.pop_back();
    }
};

Result<Levels> build_levels(const Template& tpl, std::size_t max_levels) {
    ImagePyramid pyramid = QUILLET_TRY(ImagePyramid::build_u8(tpl.view(), max_levels));
    Levels levels{std::move(pyramid.levels), {}};
    std::vector<std::uint8_t> mask(tpl.mask().begin(), tpl.mask().end());
    for (std::size_t level = 0; level < levels.size(); ++level) {
        const OwnedImage& image = levels.images[level];
        if (level > 0 && !mask.empty()) {
            const OwnedImage& finer = levels.images[level - 1];
            mask = QUILLET_TRY(downsample_mask_2x2_all(mask, finer.width(), finer.height()));
        }
        levels.plans.push_back(mask.empty() ? TemplatePlan::from_view(image.view())
                                            : TemplatePlan::from_masked(image.view(), mask));
    }
    return levels;
}

// Removes unusable levels from the coarse end: thinner than min_dim, or without a plan (flat,
// or nothing counted). Fails when every level goes, with the reason for level 0.
Status trim_degenerate_levels(Levels& levels, std::size_t min_dim) {
    std::string_view reason = "zero variance";
    while (levels.size() > 0) {
        const OwnedImage& level = levels.images.back();
        const auto& plan = levels.plans.back();
        if (level.width() < min_dim || level.height() < min_dim) {
            reason = "template too small for rotation";
        } else if (plan) {
            return {};
        } else if (plan.error().is<err::DegenerateTemplate>()) {
            reason = plan.error().as<err::DegenerateTemplate>().reason;
        } else {
            return std::unexpected(plan.error());
        }
        levels.pop();
    }
    return fail(err::DegenerateTemplate{reason});
}

// The variance of a level's counted pixels, from its plan's exact moments.
double pixel_variance(const TemplatePlan& plan) {
    const auto n = static_cast<double>(plan.n);
    return plan.var_t / (n * n);
}

// Removes up to `most` coarse levels (never level 0) that keep less than
// kMinCoarsestVarianceShare of level 0's pixel variance: the reduction has averaged their
// content away.
void drop_levels_without_content(Levels& levels, std::size_t most) {
    const double var0 = pixel_variance(levels.plan(0));
    for (std::size_t removed = 0; removed < most && levels.size() > 1; ++removed) {
        if (pixel_variance(levels.plan(levels.size() - 1)) >= kMinCoarsestVarianceShare * var0) return;
        levels.pop();
    }
}

// Unrotated: a coarsest level other than level 0 needs kMinCoarsestPixels counted pixels.
void drop_sparse_coarse_levels(Levels& levels) {
    while (levels.size() > 1 && levels.plan(levels.size() - 1).n < kMinCoarsestPixels) levels.pop();
}

// The plans of the levels kept: every one has its plan once the coarsest has.
Result<std::vector<TemplatePlan>> level_plans(Levels& levels) {
    std::vector<TemplatePlan> plans;
    plans.reserve(levels.size());
    for (auto& plan : levels.plans) plans.push_back(QUILLET_TRY(std::move(plan)));
    return plans;
}

Result<PoseGrid> level_grid(const CompileConfig& config, const ScaleRange& scales, std::size_t num_levels, std::size_t level) {
    const float step = level_step_deg(config.coarse_step_deg, config.min_step_deg, num_levels, level);
    QUILLET_TRY(check_angle_step(step));
    const PoseGrid grid = QUILLET_TRY(PoseGrid::create(-180.0f, 180.0f, step));
    return grid.with_scales(scales.level_axis(level));
}

// Each level's grid, and every level's grid together, may hold at most kMaxGridAngles
// poses. Judged before any is built, from the steps the levels would get with `num_levels`
// levels; dropping levels later only lowers the count.
Status check_total_rotations(const CompileConfig& config, const ScaleRange& scales, std::size_t num_levels) {
    double total = 0.0, rotations = 0.0;
    for (std::size_t level = 0; level < num_levels; ++level) {
        const float step = level_step_deg(config.coarse_step_deg, config.min_step_deg, num_levels, level);
        QUILLET_TRY(check_angle_step(step));
        rotations += 360.0 / static_cast<double>(step);
        total += 360.0 / static_cast<double>(step) * static_cast<double>(scales.level_axis(level).count);
    }
    if (rotations > static_cast<double>(kMaxGridAngles))
        return fail(err::InvalidConfig{"angle steps too fine: the levels' grids would hold more than 360000 rotations"});
    if (total > static_cast<double>(kMaxGridAngles))
        return fail(err::InvalidConfig{"scale range too wide for its step: the levels' grids would hold more than 360000 poses"});
    return {};
}

// Whether the poses can serve the coarse search: not when one's template is degenerate, or one
// at the middle of the scale range or above (every pose, without a range) keeps fewer than
// kMinCoarsestPixels valid pixels. The smaller scales of a range are spared the pixel floor: it
// would take a level from the whole search (and multiply its cost) for the sake of a few of
// its poses. Walked in pose order, so the lowest failing pose decides; errors of any other
// kind are returned.
Result<bool> usable_as_coarsest(const std::vector<Result<RotatedTemplate>>& built, const PoseGrid& grid,
                                const ScaleRange& scales) {
    const float middle = std::sqrt(scales.lo * scales.hi) / std::sqrt(grid.scales.ratio);
    for (std::size_t i = 0; i < built.size(); ++i) {
        const auto& rotation = built[i];
        if (!rotation) {
            if (rotation.error().is<err::DegenerateTemplate>()) return false;
            return std::unexpected(rotation.error());
        }
        if (rotation->plan.n < kMinCoarsestPixels && grid.scale_at(i) >= middle) return false;
    }
    return true;
}

// Every rotation, or the error of the lowest failing angle.
Result<std::vector<RotatedTemplate>> all_built(std::vector<Result<RotatedTemplate>> built) {
    std::vector<RotatedTemplate> out;
    out.reserve(built.size());
    for (auto& rotation : built) out.push_back(QUILLET_TRY(std::move(rotation)));
    return out;
}

// Removes coarse levels until every rotation of the coarsest one is usable by the coarse
// search, and returns those rotations. Level 0 is neither removed nor checked: once it is the
// only level left, the result is empty.
Result<std::vector<RotatedTemplate>> drop_levels_unfit_for_rotated_search(Levels& levels, const Template& tpl,
                                                                          const CompileConfig& config, const ScaleRange& scales) {
    while (levels.size() > 1) {
        const std::size_t coarsest = levels.size() - 1;
        const PoseGrid grid = QUILLET_TRY(level_grid(config, scales, levels.size(), coarsest));
        auto built = build_level_rotations(tpl.view(), config.fill_value, coarsest, grid, tpl.mask());
        if (QUILLET_TRY(usable_as_coarsest(built, grid, scales))) return all_built(std::move(built));
        levels.pop();
    }
    return std::vector<RotatedTemplate>{};
}

void fill_slots(const LevelBank& bank, std::vector<RotatedTemplate> rotations) {
    if (rotations.size() != bank.grid.count) fatal("one precomputed rotation per coarsest angle");
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        bank.rotations[i].store(std::make_unique<RotatedTemplate>(std::move(rotations[i])));
    }
}

}  // namespace

Result<CompiledTemplate> CompiledTemplate::compile_unrotated(const Template& tpl, std::size_t max_levels) {
    if (max_levels == 0) return fail(err::InvalidConfig{"max_levels must be at least 1"});
    Levels levels = QUILLET_TRY(build_levels(tpl, max_levels));
    QUILLET_TRY(trim_degenerate_levels(levels, 1));
    drop_sparse_coarse_levels(levels);
    drop_levels_without_content(levels, levels.size());
    std::vector<TemplatePlan> plans = QUILLET_TRY(level_plans(levels));
    auto margins = quillet::phase_margins(tpl.view(), levels.size(), tpl.mask());
    return CompiledTemplate{std::move(levels.images), std::move(plans), std::move(margins), max_levels, std::nullopt,
                            {tpl.mask().begin(), tpl.mask().end()}};
}

Result<CompiledTemplate> CompiledTemplate::compile_rotated(const Template& tpl, const CompileConfig& config, ScaleRange scales) {
    QUILLET_TRY(scales.validate());
    Levels levels = QUILLET_TRY(build_levels(tpl, config.max_levels));
    QUILLET_TRY(trim_degenerate_levels(levels, 3));
    QUILLET_TRY(check_total_rotations(config, scales, levels.size()));
    auto coarsest_rotations = QUILLET_TRY(drop_levels_unfit_for_rotated_search(levels, tpl, config, scales));
    // The angle steps follow the pixel floor's choice: each level the content rule removes
    // halves the step of the coarsest level kept.
    const std::size_t step_levels = levels.size();
    drop_levels_without_content(levels, kMaxLevelsRemovedForContent);
    std::vector<TemplatePlan> plans = QUILLET_TRY(level_plans(levels));
    const std::size_t num_levels = levels.size();

    std::vector<LevelBank> banks;
    banks.reserve(num_levels);
    for (std::size_t level = 0; level < num_levels; ++level) {
        const PoseGrid grid = QUILLET_TRY(level_grid(config, scales, step_levels, level));
        banks.push_back(LevelBank{std::make_unique<RotationSlot[]>(grid.count), grid});
    }

    if (config.precompute_coarsest) {
        // The rotations built while applying the pixel floor serve when its level stayed the
        // coarsest; level 0 alone has none built yet.
        if (num_levels != step_levels || num_levels == 1) {
            coarsest_rotations = QUILLET_TRY(
                all_built(build_level_rotations(tpl.view(), config.fill_value, num_levels - 1, banks.back().grid, tpl.mask())));
        }
        fill_slots(banks.back(), std::move(coarsest_rotations));
    }

    auto margins = quillet::phase_margins(tpl.view(), num_levels, tpl.mask());
    return CompiledTemplate{std::move(levels.images), std::move(plans), std::move(margins), config.max_levels,
                            PoseBanks{std::move(banks), config, scales}, {tpl.mask().begin(), tpl.mask().end()}};
}

Result<PoseGrid> CompiledTemplate::pose_grid(std::size_t level) const {
    if (!poses || level >= poses->banks.size()) return fail(err::IndexOutOfBounds{level, num_levels(), "level"});
    return poses->banks[level].grid;
}

bool CompiledTemplate::built(std::size_t level, std::size_t pose) const {
    return poses && level < poses->banks.size() && pose < poses->banks[level].grid.count &&
           poses->banks[level].rotations[pose].get() != nullptr;
}

Result<const RotatedTemplate*> CompiledTemplate::rotated(std::size_t level, std::size_t pose) const {
    if (!poses) return fail(err::RotationUnavailable{"compiled without rotation support"});
    if (level >= poses->banks.size()) return fail(err::IndexOutOfBounds{level, poses->banks.size(), "level"});
    const LevelBank& bank = poses->banks[level];
    if (pose >= bank.grid.count) return fail(err::IndexOutOfBounds{pose, bank.grid.count, "angle_idx"});
    if (level >= levels.size()) return fail(err::IndexOutOfBounds{level, levels.size(), "level"});

    const RotationSlot& slot = bank.rotations[pose];
    if (const RotatedTemplate* filled = slot.get()) return filled;
    // Built without any lock: a racing thread may build the same slot, and the first store wins.
    RotatedTemplate built = QUILLET_TRY(build_rotated_template(levels[0].view(), poses->config.fill_value, level,
                                                               bank.grid.angle_at(pose), mask, bank.grid.scale_at(pose)));
    return &slot.store(std::make_unique<RotatedTemplate>(std::move(built)));
}

}  // namespace quillet
