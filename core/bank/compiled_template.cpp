#include "core/bank/compiled_template.hpp"

#include "core/image/pyramid.hpp"
#include "core/template/phase_margin.hpp"

namespace quillet {

namespace {

// The unmasked plan of every level.
Result<std::vector<TemplatePlan>> build_level_plans(const std::vector<OwnedImage>& levels) {
    std::vector<TemplatePlan> plans;
    plans.reserve(levels.size());
    for (const OwnedImage& level : levels) {
        auto plan = TemplatePlan::from_view(level.view());
        if (!plan) return std::unexpected(plan.error());
        plans.push_back(std::move(*plan));
    }
    return plans;
}

// n^2 times the population variance of the level's pixels, n * sum v^2 - (sum v)^2, exact
// until it is rounded once to a double.
double scaled_variance(const OwnedImage& level, double& n) {
    std::uint64_t sum = 0, sum_sq = 0;
    for (std::uint8_t v : level.data()) {
        sum += v;
        sum_sq += std::uint64_t{v} * v;
    }
    const auto count = static_cast<unsigned __int128>(level.data().size());
    n = static_cast<double>(level.data().size());
    return static_cast<double>(count * sum_sq - static_cast<unsigned __int128>(sum) * sum);
}

// Removes up to `most` coarse levels (never level 0) that keep less than
// kMinCoarsestVarianceShare of level 0's pixel variance: the reduction has averaged their
// content away.
void drop_levels_without_content(std::vector<OwnedImage>& levels, std::size_t most) {
    double n0 = 0.0, n = 0.0;
    const double var0 = scaled_variance(levels[0], n0) / (n0 * n0);
    for (std::size_t removed = 0; removed < most && levels.size() > 1; ++removed) {
        const double var = scaled_variance(levels.back(), n) / (n * n);
        if (var >= kMinCoarsestVarianceShare * var0) return;
        levels.pop_back();
    }
}

// Unrotated: a coarsest level other than level 0 needs kMinCoarsestPixels pixels.
void drop_sparse_coarse_levels(std::vector<OwnedImage>& levels) {
    while (levels.size() > 1 && levels.back().width() * levels.back().height() < kMinCoarsestPixels) levels.pop_back();
}

Result<AngleGrid> level_grid(const CompileConfig& config, std::size_t num_levels, std::size_t level) {
    const float step = level_step_deg(config.coarse_step_deg, config.min_step_deg, num_levels, level);
    auto allowed = check_angle_step(step);
    if (!allowed) return std::unexpected(allowed.error());
    return AngleGrid::create(-180.0f, 180.0f, step);
}

// Each level's grid, and every level's grid together, may hold at most kMaxGridAngles
// rotations. Judged before any is built, from the steps the levels would get with `num_levels`
// levels; dropping levels later only lowers the count.
Status check_total_rotations(const CompileConfig& config, std::size_t num_levels) {
    double total = 0.0;
    for (std::size_t level = 0; level < num_levels; ++level) {
        const float step = level_step_deg(config.coarse_step_deg, config.min_step_deg, num_levels, level);
        if (auto allowed = check_angle_step(step); !allowed) return allowed;
        total += 360.0 / static_cast<double>(step);
    }
    if (total > static_cast<double>(kMaxGridAngles))
        return fail(err::InvalidConfig{"angle steps too fine: the levels' grids would hold more than 360000 rotations"});
    return {};
}

// Whether rotations can serve the coarse search: not when an angle's template is degenerate or
// keeps fewer than kMinCoarsestPixels valid pixels. Walked in angle order, so the lowest
// failing angle decides; errors of any other kind are returned.
Result<bool> usable_as_coarsest(const std::vector<Result<RotatedTemplate>>& built) {
    for (const auto& rotation : built) {
        if (!rotation) {
            if (rotation.error().is<err::DegenerateTemplate>()) return false;
            return std::unexpected(rotation.error());
        }
        if (rotation->plan.n < kMinCoarsestPixels) return false;
    }
    return true;
}

// Every rotation, or the error of the lowest failing angle.
Result<std::vector<RotatedTemplate>> all_built(std::vector<Result<RotatedTemplate>> built) {
    std::vector<RotatedTemplate> out;
    out.reserve(built.size());
    for (auto& rotation : built) {
        if (!rotation) return std::unexpected(rotation.error());
        out.push_back(std::move(*rotation));
    }
    return out;
}

// Removes coarse levels until every rotation of the coarsest one is usable by the coarse
// search, and returns those rotations. Level 0 is neither removed nor checked: once it is the
// only level left, the result is empty.
Result<std::vector<RotatedTemplate>> drop_levels_unfit_for_rotated_search(std::vector<OwnedImage>& levels,
                                                                          const CompileConfig& config) {
    while (levels.size() > 1) {
        const std::size_t coarsest = levels.size() - 1;
        auto grid = level_grid(config, levels.size(), coarsest);
        if (!grid) return std::unexpected(grid.error());
        auto built = build_level_rotations(levels[0].view(), config.fill_value, coarsest, *grid);
        auto usable = usable_as_coarsest(built);
        if (!usable) return std::unexpected(usable.error());
        if (*usable) return all_built(std::move(built));
        levels.pop_back();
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

Status trim_degenerate_levels(std::vector<OwnedImage>& levels, std::size_t min_dim) {
    std::string_view reason = "zero variance";
    while (!levels.empty()) {
        const OwnedImage& level = levels.back();
        if (level.width() < min_dim || level.height() < min_dim) {
            reason = "template too small for rotation";
            levels.pop_back();
            continue;
        }
        auto plan = TemplatePlan::from_view(level.view());
        if (plan) return {};
        if (!plan.error().is<err::DegenerateTemplate>()) return std::unexpected(plan.error());
        reason = plan.error().as<err::DegenerateTemplate>().reason;
        levels.pop_back();
    }
    return fail(err::DegenerateTemplate{reason});
}

Result<CompiledTemplate> CompiledTemplate::compile_unrotated(const Template& tpl, std::size_t max_levels) {
    if (max_levels == 0) return fail(err::InvalidConfig{"max_levels must be at least 1"});
    auto pyramid = ImagePyramid::build_u8(tpl.view(), max_levels);
    if (!pyramid) return std::unexpected(pyramid.error());
    std::vector<OwnedImage>& levels = pyramid->levels;
    auto trimmed = trim_degenerate_levels(levels, 1);
    if (!trimmed) return std::unexpected(trimmed.error());
    drop_sparse_coarse_levels(levels);
    drop_levels_without_content(levels, levels.size());
    auto plans = build_level_plans(levels);
    if (!plans) return std::unexpected(plans.error());
    auto margins = quillet::phase_margins(tpl.view(), levels.size());
    return CompiledTemplate{std::move(levels), std::move(*plans), std::move(margins), max_levels, std::nullopt};
}

Result<CompiledTemplate> CompiledTemplate::compile_rotated(const Template& tpl, const CompileConfig& config) {
    auto pyramid = ImagePyramid::build_u8(tpl.view(), config.max_levels);
    if (!pyramid) return std::unexpected(pyramid.error());
    std::vector<OwnedImage>& levels = pyramid->levels;
    auto trimmed = trim_degenerate_levels(levels, 3);
    if (!trimmed) return std::unexpected(trimmed.error());
    if (auto bounded = check_total_rotations(config, levels.size()); !bounded) return std::unexpected(bounded.error());
    auto coarsest_rotations = drop_levels_unfit_for_rotated_search(levels, config);
    if (!coarsest_rotations) return std::unexpected(coarsest_rotations.error());
    // The angle steps follow the pixel floor's choice: each level the content rule removes
    // halves the step of the coarsest level kept.
    const std::size_t step_levels = levels.size();
    drop_levels_without_content(levels, kMaxLevelsRemovedForContent);
    auto plans = build_level_plans(levels);
    if (!plans) return std::unexpected(plans.error());

    std::vector<LevelBank> banks;
    banks.reserve(levels.size());
    for (std::size_t level = 0; level < levels.size(); ++level) {
        auto grid = level_grid(config, step_levels, level);
        if (!grid) return std::unexpected(grid.error());
        banks.push_back(LevelBank{std::make_unique<RotationSlot[]>(grid->count), *grid});
    }

    if (config.precompute_coarsest) {
        // The rotations built while applying the pixel floor serve when its level stayed the
        // coarsest; level 0 alone has none built yet.
        if (levels.size() != step_levels || levels.size() == 1) {
            coarsest_rotations =
                all_built(build_level_rotations(levels[0].view(), config.fill_value, levels.size() - 1, banks.back().grid));
            if (!coarsest_rotations) return std::unexpected(coarsest_rotations.error());
        }
        fill_slots(banks.back(), std::move(*coarsest_rotations));
    }

    auto margins = quillet::phase_margins(tpl.view(), levels.size());
    return CompiledTemplate{std::move(levels), std::move(*plans), std::move(margins), config.max_levels,
                            RotationBanks{std::move(banks), config}};
}

Result<AngleGrid> CompiledTemplate::angle_grid(std::size_t level) const {
    if (!rotation || level >= rotation->banks.size()) return fail(err::IndexOutOfBounds{level, num_levels(), "level"});
    return rotation->banks[level].grid;
}

Result<const RotatedTemplate*> CompiledTemplate::rotated(std::size_t level, std::size_t angle_idx) const {
    if (!rotation) return fail(err::RotationUnavailable{"compiled without rotation support"});
    if (level >= rotation->banks.size()) return fail(err::IndexOutOfBounds{level, rotation->banks.size(), "level"});
    const LevelBank& bank = rotation->banks[level];
    if (angle_idx >= bank.grid.count) return fail(err::IndexOutOfBounds{angle_idx, bank.grid.count, "angle_idx"});
    if (level >= levels.size()) return fail(err::IndexOutOfBounds{level, levels.size(), "level"});

    const RotationSlot& slot = bank.rotations[angle_idx];
    if (const RotatedTemplate* filled = slot.get()) return filled;
    // Built without any lock: a racing thread may build the same slot, and the first store wins.
    auto built = build_rotated_template(levels[0].view(), rotation->config.fill_value, level, bank.grid.angle_at(angle_idx));
    if (!built) return std::unexpected(built.error());
    return &slot.store(std::make_unique<RotatedTemplate>(std::move(*built)));
}

}  // namespace quillet
