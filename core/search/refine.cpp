#include "core/search/refine.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/kernel/kernel.hpp"
#include "core/search/beam.hpp"
#include "core/search/stage_scans.hpp"
#include "core/util/parallel.hpp"
#include "core/util/saturating.hpp"

namespace quillet {

namespace {

using Peaks = Result<std::vector<Peak>>;

// Largest valid placements of template level `level` in the level image.
struct LevelBounds {
    std::size_t max_x;
    std::size_t max_y;
};

Result<LevelBounds> level_bounds(const ImageView& image, const CompiledTemplate& compiled, std::size_t level) {
    const auto& levels = compiled.levels;
    if (level >= levels.size()) return fail(err::IndexOutOfBounds{level, levels.size(), "level"});
    const std::size_t tw = levels[level].width(), th = levels[level].height();
    if (image.width < tw || image.height < th) return fail(err::RoiOutOfBounds{0, 0, tw, th, image.width, image.height});
    return LevelBounds{image.width - tw, image.height - th};
}

// Placements within r of (X, Y), or nothing when the window lies outside the valid placements.
std::optional<ScanRegion> window_around(std::size_t X, std::size_t Y, LevelBounds bounds, std::size_t r) {
    const std::size_t x0 = X > r ? X - r : 0, y0 = Y > r ? Y - r : 0;
    if (x0 > bounds.max_x || y0 > bounds.max_y) return std::nullopt;
    return ScanRegion{x0, y0, std::min(bounds.max_x, saturating_add(X, r)), std::min(bounds.max_y, saturating_add(Y, r))};
}

// Whether the peak lies on an edge of the window that is not an edge of the valid placements.
bool on_inner_edge(const Peak& p, const ScanRegion& w, LevelBounds bounds) {
    return (p.x == w.x0 && w.x0 > 0) || (p.y == w.y0 && w.y0 > 0) || (p.x == w.x1 && w.x1 < bounds.max_x) ||
           (p.y == w.y1 && w.y1 < bounds.max_y);
}

// Whether each candidate's first window and angle repeat an earlier candidate's. Its scan
// would find the same peaks, which the pool keeps once anyway; with a wide beam, windows
// clamped at the level's edges, or wider than the level, often coincide.
std::vector<bool> repeated_windows(const std::vector<Candidate>& candidates, const std::vector<std::optional<ScanRegion>>& windows) {
    using Key = std::array<std::size_t, 5>;
    std::vector<std::pair<Key, std::size_t>> keys;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (const auto& w = windows[i]) keys.push_back({{w->x0, w->y0, w->x1, w->y1, candidates[i].angle_idx}, i});
    std::ranges::sort(keys);
    std::vector<bool> repeated(candidates.size(), false);
    for (std::size_t k = 1; k < keys.size(); ++k) repeated[keys[k].second] = keys[k].first == keys[k - 1].first;
    return repeated;
}

// Scans every candidate's window (around its doubled position) for the plans targets_for(c)
// gives it, pools the peaks in candidate order and makes the level's candidates from them.
template <class TargetsFor>
Result<std::vector<Candidate>> refine_windows(const ImageView& image, const CompiledTemplate& compiled,
                                              const std::vector<Candidate>& candidates, LevelBounds bounds, std::size_t level,
                                              const MatchConfig& config, std::size_t matches, TargetsFor&& targets_for,
                                              const AngleGrid* grid) {
    std::vector<std::optional<ScanRegion>> windows;
    windows.reserve(candidates.size());
    for (const Candidate& c : candidates)
        windows.push_back(window_around(saturating_add(c.x, c.x), saturating_add(c.y, c.y), bounds, window_of(c, config).radius));
    const std::vector<bool> repeated = repeated_windows(candidates, windows);
    auto pool = concat_indexed<Peak>(candidates.size(), config.parallel, [&](std::size_t i) -> Peaks {
        const Candidate& c = candidates[i];
        std::optional<ScanRegion> window = windows[i];
        if (!window || repeated[i]) return std::vector<Peak>{};
        Result<std::vector<ScanTarget>> targets = targets_for(c);
        if (!targets) return std::unexpected(targets.error());
        // A coarse position a little off can leave the right placement just outside the window.
        // So while the window's best peak lies on its inner edge, the window moves to centre on
        // that peak, as often as the candidate's window allows.
        const Window policy = window_of(c, config);
        ScanParams params = scan_params(config);
        params.k = policy.peaks;
        auto scan = [&](ScanRegion region) { return scan_range(image, *targets, params, region); };
        auto peaks = scan(*window);
        for (int move = 0; move < policy.moves && peaks && !peaks->empty(); ++move) {
            const Peak best = *std::min_element(peaks->begin(), peaks->end(), ranks_before);
            if (!on_inner_edge(best, *window, bounds)) break;
            window = window_around(best.x, best.y, bounds, policy.radius);
            peaks = scan(*window);
        }
        return peaks;
    });
    if (!pool) return std::unexpected(pool.error());
    return candidates_from_pool(std::move(*pool), compiled, level, config, grid, Stage::Refine, matches);
}

Result<std::vector<Candidate>> refine_unrotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                                const std::vector<Candidate>& candidates, const MatchConfig& config,
                                                std::size_t matches, LevelBounds bounds) {
    const auto& plans = compiled.plans;
    if (level >= plans.size()) return fail(err::IndexOutOfBounds{level, plans.size(), "level"});
    auto targets_for = [&](const Candidate&) -> Result<std::vector<ScanTarget>> {
        return std::vector<ScanTarget>{{&plans[level], 0}};
    };
    return refine_windows(image, compiled, candidates, bounds, level, config, matches, targets_for, nullptr);
}

// The grid angles near each candidate's, scanned together; peaks in angle order.
Result<std::vector<Candidate>> refine_rotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                              const std::vector<Candidate>& candidates, const MatchConfig& config,
                                              std::size_t matches, LevelBounds bounds) {
    auto found = compiled.angle_grid(level);
    if (!found) return std::unexpected(found.error());
    const AngleGrid& grid = *found;
    const float half_range = static_cast<float>(config.angle_half_range_steps) * grid.step_deg;
    auto targets_for = [&](const Candidate& c) {
        return rotation_targets(compiled, level, grid.indices_within(c.angle_deg, half_range), false);
    };
    return refine_windows(image, compiled, candidates, bounds, level, config, matches, targets_for, &grid);
}

}  // namespace

Result<std::vector<Candidate>> refine_to_finer_level(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                                     const std::vector<Candidate>& candidates, const MatchConfig& config,
                                                     std::size_t matches) {
    const bool rotated = config.rotation == RotationMode::Enabled;
    if (candidates.empty()) return std::vector<Candidate>{};
    auto bounds = level_bounds(image, compiled, level);
    if (!bounds) return std::unexpected(bounds.error());
    return rotated ? refine_rotated(image, compiled, level, candidates, config, matches, *bounds)
                   : refine_unrotated(image, compiled, level, candidates, config, matches, *bounds);
}

}  // namespace quillet
