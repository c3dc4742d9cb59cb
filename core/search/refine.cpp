#include "core/search/refine.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/kernel/kernel.hpp"
#include "core/search/pool.hpp"
#include "core/util/trace.hpp"

namespace quillet {

namespace {

using Peaks = Result<std::vector<Peak>>;

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

std::size_t saturating_add(std::size_t a, std::size_t b) { return a > kMaxSize - b ? kMaxSize : a + b; }

// Largest valid placements of template level `level` in the level image.
struct LevelBounds {
    std::size_t max_x;
    std::size_t max_y;
};

Result<LevelBounds> level_bounds(const ImageView& image, const CompiledTemplate& compiled, std::size_t level) {
    const auto& levels = compiled.levels();
    if (level >= levels.size()) return fail(err::IndexOutOfBounds{level, levels.size(), "level"});
    const std::size_t tw = levels[level].width(), th = levels[level].height();
    if (image.width < tw || image.height < th) return fail(err::RoiOutOfBounds{0, 0, tw, th, image.width, image.height});
    return LevelBounds{image.width - tw, image.height - th};
}

// Placements within roi_radius of the candidate's doubled position, or nothing when the
// window lies outside the valid placements.
std::optional<ScanRegion> refine_window(const Candidate& c, LevelBounds bounds, std::size_t r) {
    const std::size_t X = saturating_add(c.x, c.x), Y = saturating_add(c.y, c.y);
    const std::size_t x0 = X > r ? X - r : 0, y0 = Y > r ? Y - r : 0;
    if (x0 > bounds.max_x || y0 > bounds.max_y) return std::nullopt;
    return ScanRegion{x0, y0, std::min(bounds.max_x, saturating_add(X, r)), std::min(bounds.max_y, saturating_add(Y, r))};
}

// Scans every candidate's window with scan(candidate, window), pools the peaks in candidate
// order and makes the level's candidates from them.
template <class ScanWindow>
Result<std::vector<Candidate>> refine_windows(const std::vector<Candidate>& candidates, LevelBounds bounds, std::size_t level,
                                              const MatchConfig& config, ScanWindow&& scan, const AngleOf& angle_of) {
    auto pool = pool_peaks(candidates.size(), config.parallel, [&](std::size_t i) -> Peaks {
        auto window = refine_window(candidates[i], bounds, config.roi_radius);
        if (!window) return std::vector<Peak>{};
        return scan(candidates[i], *window);
    });
    if (!pool) return std::unexpected(pool.error());
    return candidates_from_pool(std::move(*pool), level, config, angle_of, "refined_candidates");
}

Result<std::vector<Candidate>> refine_unrotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                                const std::vector<Candidate>& candidates, const MatchConfig& config,
                                                LevelBounds bounds) {
    const auto& plans = compiled.plans();
    if (level >= plans.size()) return fail(err::IndexOutOfBounds{level, plans.size(), "level"});
    auto scan = [&](const Candidate&, ScanRegion window) {
        return scan_range(image, plans[level], scan_params(config), window);
    };
    return refine_windows(candidates, bounds, level, config, scan, kNoAngle);
}

// One scan of the window for the grid angles near the candidate's, peaks in angle order.
Result<std::vector<Candidate>> refine_rotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                              const std::vector<Candidate>& candidates, const MatchConfig& config,
                                              LevelBounds bounds) {
    const CompiledTemplateRot* rot = compiled.with_rotation();
    if (!rot || level >= rot->banks.size()) return fail(err::IndexOutOfBounds{level, compiled.num_levels(), "level"});
    const AngleGrid& grid = rot->banks[level].grid;
    const float half_range = static_cast<float>(config.angle_half_range_steps) * grid.step_deg;
    auto scan = [&](const Candidate& c, ScanRegion window) -> Peaks {
        auto targets = rotation_targets(compiled, level, grid.indices_within(c.angle_deg, half_range), false);
        if (!targets) return std::unexpected(targets.error());
        return scan_range(image, *targets, scan_params(config), window);
    };
    return refine_windows(candidates, bounds, level, config, scan, [&grid](std::size_t i) { return grid.angle_at(i); });
}

}  // namespace

Result<std::vector<Candidate>> refine_to_finer_level(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                                     const std::vector<Candidate>& candidates, const MatchConfig& config) {
    const bool rotated = config.rotation == RotationMode::Enabled;
    // The serial rotated refinement is named "refine_level_batch", every other one "refine_level".
    const char* name = rotated && !config.parallel ? "refine_level_batch" : "refine_level";
    trace::Span span = stage_span(name, {"level", std::uint64_t{level}}, {"candidates", std::uint64_t{candidates.size()}},
                                  config.parallel);
    if (candidates.empty()) return std::vector<Candidate>{};
    auto bounds = level_bounds(image, compiled, level);
    if (!bounds) return std::unexpected(bounds.error());
    return rotated ? refine_rotated(image, compiled, level, candidates, config, *bounds)
                   : refine_unrotated(image, compiled, level, candidates, config, *bounds);
}

}  // namespace quillet
