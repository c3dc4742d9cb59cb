#include "core/search/level_refinement.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "core/kernel/kernel.hpp"
#include "core/search/adaptive_rules.hpp"
#include "core/search/stage_scans.hpp"
#include "core/util/parallel.hpp"
#include "core/util/saturating.hpp"

namespace quillet {

namespace {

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

// The windows the candidates share: those of one first window, angle and window policy (with a
// wide beam, windows clamped at the level's edges, or wider than the level, often coincide)
// are scanned once, as deep as any of their beams reads.
struct WindowScan {
    std::size_t candidate;  // the first candidate with this window
    ScanRegion window;
    Window policy;                    // its radius and moves (window_of); peaks unused
    std::size_t depth = 0;            // peaks per angle any beam reads from the first window
    std::size_t followed_depth = 0;   // peaks per angle the adaptive rules read; 0 when none
};

// What a window scan found: the first window's peaks and, for the adaptive rules, those of the
// window that follows its best peak. A window that did not move, and that the adaptive rules
// read as deep as the plain ones (a near-tie's), holds its peaks once: a level can hold
// hundreds of thousands.
struct WindowPeaks {
    std::vector<Peak> first;
    std::vector<Peak> followed_apart;  // the followed window's peaks, unless followed_is_first
    bool followed_is_first = false;

    const std::vector<Peak>& followed() const { return followed_is_first ? first : followed_apart; }
};

// The scans, and for each candidate the index of its scan (none when its window lies outside
// the valid placements).
struct WindowPlan {
    std::vector<WindowScan> scans;
    std::vector<std::optional<std::size_t>> scan_of;
};

WindowPlan plan_windows(const BeamFront& front, LevelBounds bounds, const MatchConfig& config) {
    const auto& candidates = front.candidates;
    std::vector<std::size_t> depth(candidates.size(), 0), followed_depth(candidates.size(), 0);
    for (const Beam& beam : front.beams)
        for (std::size_t m : beam.members) {
            const std::size_t peaks = window_of(candidates[m], beam.config).peaks;
            depth[m] = std::max(depth[m], peaks);
            if (beam.follows_moves()) followed_depth[m] = std::max(followed_depth[m], peaks);
        }
    using Key = std::array<std::size_t, 6>;
    std::vector<std::pair<Key, std::size_t>> keys;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        const std::size_t radius = window_of(c, config).radius;
        if (auto w = window_around(saturating_add(c.x, c.x), saturating_add(c.y, c.y), bounds, radius))
            keys.push_back({{w->x0, w->y0, w->x1, w->y1, c.pose, c.near_tie}, i});
    }
    std::ranges::sort(keys);
    WindowPlan plan{{}, std::vector<std::optional<std::size_t>>(candidates.size())};
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto& [key, i] = keys[k];
        if (k == 0 || key != keys[k - 1].first)
            plan.scans.push_back(WindowScan{i, ScanRegion{key[0], key[1], key[2], key[3]}, window_of(candidates[i], config)});
        WindowScan& scan = plan.scans.back();
        scan.depth = std::max(scan.depth, depth[i]);
        scan.followed_depth = std::max(scan.followed_depth, followed_depth[i]);
        plan.scan_of[i] = plan.scans.size() - 1;
    }
    return plan;
}

// The plans a candidate's window scans: those of its own scale, in the whole window, and those
// of the scales up to kNearbyScaleSteps from it, only around the best placement the first
// found. A scale step moves the template's edge by a pixel, so the neighbouring scales' best
// lies where their own scale's does: their whole windows would cost twice the search again for
// nothing. Two steps either side, since the coarser levels tell scales apart only faintly.
constexpr std::size_t kNearbyScaleSteps = 2;

struct WindowTargets {
    std::vector<ScanTarget> own;
    std::vector<ScanTarget> nearby;
};

// Levels of at most this many pixels may have their rows prepared once for all their windows
// (LevelRows); prepared rows take 13 bytes a pixel.
constexpr std::uint64_t kMaxPreparedPixels = std::uint64_t{1} << 20;

// The level image's rows prepared once for all its windows, when the windows would otherwise
// prepare more pixels between them than the level holds (many small windows, such as near-ties
// and their neighbouring scales, with a large plan). The storage is the calling thread's and
// stays for its next search, so that a search does not fault its pages in again.
class LevelRows {
public:
    LevelRows(const ImageView& image, std::uint64_t window_pixels, bool parallel) {
        const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
        if (window_pixels <= pixels || pixels > kMaxPreparedPixels || busy()) return;
        busy() = true;
        storage().prepare(image, parallel ? Execution::Parallel : Execution::Serial);
        prepared_ = &storage();
    }
    ~LevelRows() {
        if (prepared_) busy() = false;
    }
    LevelRows(const LevelRows&) = delete;
    LevelRows& operator=(const LevelRows&) = delete;

    const PreparedImage* get() const { return prepared_; }

private:
    static PreparedImage& storage() {
        thread_local PreparedImage rows;
        return rows;
    }
    static bool& busy() {
        thread_local bool in_use = false;
        return in_use;
    }
    const PreparedImage* prepared_ = nullptr;
};

// The image pixels a window's scans prepare: its first window's band and, with neighbouring
// scales, the 3x3 window's around its best.
std::uint64_t window_pixels(const ScanRegion& window, const WindowTargets& targets) {
    if (targets.own.empty()) return 0;
    const std::uint64_t w = targets.own.front().plan->width, h = targets.own.front().plan->height;
    const std::uint64_t first = (window.x1 - window.x0 + w) * (window.y1 - window.y0 + h);
    return targets.nearby.empty() ? first : first + (2 + w) * (2 + h);
}

// Scans every candidate's window (around its doubled position) for the plans targets_for(c)
// gives it, and makes each beam's candidates from its members' peaks: the plain rules read
// the first window, the adaptive ones the window that followed its best peak.
//
// With `best_only` on level 0, only the best candidate matters. The windows the adaptive rules
// read go first; a window only the plain rules read (its first window is all they take from it)
// then keeps only placements that score at least their best, which the scans find with a
// fraction of the products (bounded_sums.hpp). The best candidate stays the same.
template <class TargetsFor>
Result<BeamFront> refine_windows(const ImageView& image, const CompiledTemplate& compiled, const BeamFront& front,
                                 LevelBounds bounds, std::size_t level, const MatchConfig& config, TargetsFor&& targets_for,
                                 const PoseGrid* grid, bool best_only) {
    const WindowPlan plan = plan_windows(front, bounds, config);
    std::uint64_t pixels = 0;
    for (const WindowScan& ws : plan.scans) pixels += window_pixels(ws.window, targets_for(front.candidates[ws.candidate]));
    const LevelRows rows(image, pixels, config.parallel);
    auto scan_window = [&](std::size_t s, float least) -> Result<WindowPeaks> {
        const WindowScan& ws = plan.scans[s];
        const WindowTargets& targets = targets_for(front.candidates[ws.candidate]);
        ScanParams params = scan_params(config);
        params.prepared = rows.get();
        // The scales around the first window's best placement are scanned from wherever that
        // lies, so a window with them keeps every placement.
        if (targets.nearby.empty()) params.min_score = least;
        auto scan = [&](ScanRegion region, std::size_t k, const std::vector<ScanTarget>& plans = {}) {
            params.k = k;
            return scan_range(image, plans.empty() ? targets.own : plans, params, region);
        };
        WindowPeaks out{QUILLET_TRY(scan(ws.window, ws.depth)), {}};
        auto add_nearby = [&](const std::vector<Peak>& around) -> Status {
            if (targets.nearby.empty() || around.empty()) return {};
            const Peak best = *std::min_element(around.begin(), around.end(), ranks_before);
            const std::vector<Peak> nearby =
                QUILLET_TRY(scan(*window_around(best.x, best.y, bounds, 1), std::max(ws.depth, ws.followed_depth), targets.nearby));
            const auto first_nearby = best_per_angle(nearby, ws.depth);
            out.first.insert(out.first.end(), first_nearby.begin(), first_nearby.end());
            if (ws.followed_depth == 0 || out.followed_is_first) return {};
            const auto followed_nearby = best_per_angle(nearby, ws.followed_depth);
            out.followed_apart.insert(out.followed_apart.end(), followed_nearby.begin(), followed_nearby.end());
            return {};
        };
        if (ws.followed_depth == 0) {
            QUILLET_TRY(add_nearby(out.first));
            return out;
        }
        std::vector<Peak> peaks = best_per_angle(out.first, ws.followed_depth);
        ScanRegion window = ws.window;
        bool moved = false;
        // A coarse position a little off can leave the right placement just outside the window.
        // So while the window's best peak lies on its inner edge, the window moves to centre on
        // that peak, as often as its policy allows.
        for (int move = 0; move < ws.policy.moves && !peaks.empty(); ++move) {
            const Peak best = *std::min_element(peaks.begin(), peaks.end(), ranks_before);
            if (!on_inner_edge(best, window, bounds)) break;
            window = *window_around(best.x, best.y, bounds, ws.policy.radius);
            peaks = QUILLET_TRY(scan(window, ws.followed_depth));
            moved = true;
        }
        out.followed_is_first = !moved && ws.followed_depth == ws.depth;
        if (!out.followed_is_first) out.followed_apart = std::move(peaks);
        QUILLET_TRY(add_nearby(out.followed()));
        return out;
    };
    std::vector<WindowPeaks> scanned(plan.scans.size());
    auto scan_windows = [&](const std::vector<std::size_t>& which, float least) -> Status {
        std::vector<WindowPeaks> found =
            QUILLET_TRY(map_indexed<WindowPeaks>(which.size(), config.parallel, [&](std::size_t i) { return scan_window(which[i], least); }));
        for (std::size_t i = 0; i < which.size(); ++i) scanned[which[i]] = std::move(found[i]);
        return {};
    };
    std::vector<std::size_t> followed, plain_only;
    for (std::size_t s = 0; s < plan.scans.size(); ++s)
        (best_only && level == 0 && plan.scans[s].followed_depth == 0 ? plain_only : followed).push_back(s);
    QUILLET_TRY(scan_windows(followed, kNoScore));
    float best = kNoScore;
    for (std::size_t s : followed) {
        const WindowPeaks& found = scanned[s];
        for (const std::vector<Peak>* peaks : {&found.first, &found.followed()})
            for (const Peak& p : *peaks) best = std::max(best, p.score);
    }
    QUILLET_TRY(scan_windows(plain_only, best));
    std::vector<std::vector<Peak>> pools(front.beams.size());
    for (std::size_t b = 0; b < front.beams.size(); ++b) {
        const Beam& beam = front.beams[b];
        auto each_scan = [&](auto&& take) {
            for (std::size_t m : beam.members)
                if (const auto s = plan.scan_of[m]; s && window_of(front.candidates[m], beam.config).peaks > 0) {
                    const WindowPeaks& found = scanned[*s];
                    take(beam.follows_moves() ? found.followed() : found.first, window_of(front.candidates[m], beam.config).peaks);
                }
        };
        // The pool's best is the best of any scan it takes from: each angle's best comes first.
        float best = kNoScore;
        each_scan([&](const std::vector<Peak>& peaks, std::size_t) {
            for (const Peak& p : peaks) best = std::max(best, p.score);
        });
        const float floor = beam.pool_floor(compiled, level, best);
        each_scan([&](const std::vector<Peak>& peaks, std::size_t k) { beam.take(peaks, k, pools[b], floor); });
    }
    return keep_candidates(front.beams, std::move(pools), compiled, level, grid, Stage::Refine);
}

Result<BeamFront> refine_unrotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const BeamFront& front,
                                   const MatchConfig& config, LevelBounds bounds, bool best_only) {
    const auto& plans = compiled.plans;
    if (level >= plans.size()) return fail(err::IndexOutOfBounds{level, plans.size(), "level"});
    const WindowTargets targets{{{&plans[level], 0}}, {}};
    auto targets_for = [&](const Candidate&) -> const WindowTargets& { return targets; };
    return refine_windows(image, compiled, front, bounds, level, config, targets_for, nullptr, best_only);
}

// The grid poses near each candidate's: the angles within angle_half_range_steps of its angle,
// at its scale and (around the best placement) at the scales up to kNearbyScaleSteps from it;
// peaks in pose order.
Result<BeamFront> refine_rotated(const ImageView& image, const CompiledTemplate& compiled, std::size_t level, const BeamFront& front,
                                 const MatchConfig& config, LevelBounds bounds, bool best_only) {
    const PoseGrid grid = QUILLET_TRY(compiled.pose_grid(level));
    const float half_range = static_cast<float>(config.angle_half_range_steps) * grid.step_deg;
    auto poses_near = [&](const Candidate& c, std::size_t scale_steps) {
        std::vector<std::size_t> poses = grid.poses_within(c.angle_deg, half_range, c.scale, scale_steps);
        std::erase_if(poses, [&](std::size_t a) { return !searched_angle(grid, a, config); });
        return poses;
    };
    // The candidates of one pose share their windows' plans: one of each pose stands for them.
    std::vector<const Candidate*> poses;
    for (const Candidate& c : front.candidates) poses.push_back(&c);
    auto pose_of = [](const Candidate* c) { return c->pose; };
    std::ranges::sort(poses, {}, pose_of);
    poses.erase(std::ranges::unique(poses, {}, pose_of).begin(), poses.end());
    // The plans the level's windows read are built first, together on the worker pool: a first
    // match builds most of each finer level's, one window after another otherwise.
    std::vector<std::size_t> needed;
    for (const Candidate* c : poses) std::ranges::copy(poses_near(*c, kNearbyScaleSteps), std::back_inserter(needed));
    std::ranges::sort(needed);
    needed.erase(std::ranges::unique(needed).begin(), needed.end());
    std::erase_if(needed, [&](std::size_t a) { return compiled.built(level, a); });
    QUILLET_TRY(rotation_targets(compiled, level, needed, true));
    std::vector<WindowTargets> targets;
    for (const Candidate* c : poses) {
        const std::vector<std::size_t> own = poses_near(*c, 0);
        std::vector<std::size_t> nearby;
        if (grid.scales.count > 1)
            for (std::size_t a : poses_near(*c, kNearbyScaleSteps))
                if (!std::ranges::binary_search(own, a)) nearby.push_back(a);
        std::vector<ScanTarget> own_targets = QUILLET_TRY(rotation_targets(compiled, level, own, false));
        std::vector<ScanTarget> nearby_targets = QUILLET_TRY(rotation_targets(compiled, level, nearby, false));
        targets.push_back(WindowTargets{std::move(own_targets), std::move(nearby_targets)});
    }
    auto targets_for = [&](const Candidate& c) -> const WindowTargets& {
        return targets[static_cast<std::size_t>(std::ranges::lower_bound(poses, c.pose, {}, pose_of) - poses.begin())];
    };
    return refine_windows(image, compiled, front, bounds, level, config, targets_for, &grid, best_only);
}

}  // namespace

Result<BeamFront> refine_to_finer_level(const ImageView& image, const CompiledTemplate& compiled, std::size_t level,
                                        const BeamFront& front, const MatchConfig& config, bool best_only) {
    if (front.candidates.empty()) return BeamFront{{}, front.beams};
    const LevelBounds bounds = QUILLET_TRY(level_bounds(image, compiled, level));
    return config.rotation == RotationMode::Enabled ? refine_rotated(image, compiled, level, front, config, bounds, best_only)
                                                    : refine_unrotated(image, compiled, level, front, config, bounds, best_only);
}

}  // namespace quillet
