#include "core/find/find.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <ranges>
#include <tuple>

#include "core/util/saturating.hpp"

namespace quillet {

namespace {

// The part of the scene a search reads, as the extension's matcher sees it, and where its
// placements start in the scene.
struct Searched {
    std::optional<OwnedImage> owned;  // unset: the scene itself
    ImageView view;
    std::size_t x0 = 0;  // the scene's placement of the part's placement (0, 0)
    std::size_t y0 = 0;
    std::size_t placements = 0;
};

std::string format(const char* pattern, auto... values) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

// The mean of every eighth pixel of every eighth row, rounded half to even: the gray a grown
// canvas's margin of the scene takes, so that it adds no structure.
std::uint8_t margin_fill(const ImageView& scene) {
    std::uint64_t sum = 0, n = 0;
    for (std::size_t y = 0; y < scene.height; y += 8)
        for (std::size_t x = 0; x < scene.width; x += 8, ++n) sum += scene.at(x, y);
    return static_cast<std::uint8_t>(std::nearbyint(static_cast<double>(sum) / static_cast<double>(n)));
}

// The placements a search may report, inclusive, in scene pixels.
struct Box {
    std::int64_t x0, y0, x1, y1;
};

// The placements with their centre in `region` (all of the scene's without one).
Result<Box> placements_of(const Model& model, const ImageView& scene, const std::optional<Region>& region) {
    const auto W = static_cast<std::int64_t>(scene.width), H = static_cast<std::int64_t>(scene.height);
    const auto w = static_cast<std::int64_t>(model.width), h = static_cast<std::int64_t>(model.height);
    if (w > W || h > H)
        return fail(err::InvalidRequest{format("the template (%zux%zu) is larger than the scene (%zux%zu)", model.width,
                                               model.height, scene.width, scene.height)});
    Box box{0, 0, W - w, H - h};
    if (!region) return box;
    // A placement p has its centre at p + (side - 1) / 2.
    const double half_w = (static_cast<double>(w) - 1) / 2, half_h = (static_cast<double>(h) - 1) / 2;
    const auto up = [](double v) { return static_cast<std::int64_t>(std::ceil(v)); };
    const auto [x, y, rw, rh] = *region;
    box.x0 = std::max<std::int64_t>(0, up(static_cast<double>(x) - half_w));
    box.y0 = std::max<std::int64_t>(0, up(static_cast<double>(y) - half_h));
    box.x1 = std::min(box.x1, up(static_cast<double>(x + rw) - half_w) - 1);
    box.y1 = std::min(box.y1, up(static_cast<double>(y + rh) - half_h) - 1);
    if (rw < 1 || rh < 1 || box.x0 > box.x1 || box.y0 > box.y1)
        return fail(err::InvalidRequest{format(
            "no placement of the template (%zux%zu) has its centre in the region (%lld, %lld, %lld, %lld) of the scene (%zux%zu)",
            model.width, model.height, static_cast<long long>(x), static_cast<long long>(y), static_cast<long long>(rw),
            static_cast<long long>(rh), scene.width, scene.height)});
    return box;
}

// What the search reads for the placements of `box`. A grown canvas searches the scene with the
// same margin, so that a placement p of the canvas puts the template at p; a box smaller than
// the scene's placements takes only the part they cover, so that the pyramid and every scan
// shrink with it.
Result<Searched> part_of(const Model& model, const ImageView& scene, const Box& box) {
    const auto W = static_cast<std::int64_t>(scene.width), H = static_cast<std::int64_t>(scene.height);
    Searched part;
    part.x0 = static_cast<std::size_t>(box.x0);
    part.y0 = static_cast<std::size_t>(box.y0);
    part.placements = static_cast<std::size_t>(box.x1 - box.x0 + 1) * static_cast<std::size_t>(box.y1 - box.y0 + 1);
    const std::size_t px = model.pad_x, py = model.pad_y;
    const bool whole = box.x0 == 0 && box.y0 == 0 && box.x1 == W - static_cast<std::int64_t>(model.width) &&
                       box.y1 == H - static_cast<std::int64_t>(model.height);
    if (px == 0 && py == 0 && whole) {
        part.view = scene;
        return part;
    }
    const std::size_t cw = static_cast<std::size_t>(box.x1 - box.x0) + model.width + 2 * px;
    const std::size_t ch = static_cast<std::size_t>(box.y1 - box.y0) + model.height + 2 * py;
    const std::uint8_t fill = px || py ? margin_fill(scene) : 0;
    std::vector<std::uint8_t> pixels(cw * ch, fill);
    // Row j of the part is row y0 + j of the scene grown by (px, py): scene row y0 + j - py.
    const auto sx0 = box.x0 - static_cast<std::int64_t>(px);
    const std::int64_t from = std::max<std::int64_t>(0, sx0), to = std::min<std::int64_t>(W, sx0 + static_cast<std::int64_t>(cw));
    for (std::size_t j = 0; j < ch; ++j) {
        const auto sy = box.y0 + static_cast<std::int64_t>(j) - static_cast<std::int64_t>(py);
        if (sy < 0 || sy >= H) continue;
        if (from < to)
            std::copy_n(&scene.data[static_cast<std::size_t>(sy) * scene.stride + static_cast<std::size_t>(from)],
                        static_cast<std::size_t>(to - from), &pixels[j * cw + static_cast<std::size_t>(from - sx0)]);
    }
    part.owned = QUILLET_TRY(OwnedImage::create(std::move(pixels), cw, ch));
    part.view = part.owned->view();
    return part;
}

// `points`, (x, y) from the template's centre, where the match puts them: scaled and turned
// about its centre in the scene.
Polygon placed(const Model& model, const SceneMatch& m, std::span<const Point> points) {
    const double cx = m.x + (static_cast<double>(model.width) - 1) / 2, cy = m.y + (static_cast<double>(model.height) - 1) / 2;
    const double t = static_cast<double>(m.angle_deg) * (std::numbers::pi / 180.0);
    const double c = std::cos(t), s = std::sin(t), scale = m.scale;
    Polygon out;
    for (const Point& p : points) {
        const double dx = scale * p.x, dy = scale * p.y;
        out.push_back({cx + c * dx - s * dy, cy + s * dx + c * dy});
    }
    return out;
}

// Whether the match's counted pixels lie in the scene (within its sub-pixel accuracy): scores
// of a grown canvas that reaches past the scene count pixels of its margin.
bool inside(const Model& model, const SceneMatch& m, const ImageView& scene) {
    if (model.pad_x == 0 && model.pad_y == 0) return true;
    const auto W = static_cast<double>(scene.width), H = static_cast<double>(scene.height);
    return std::ranges::all_of(placed(model, m, model.rim), [&](const Point& p) { return p.x >= -1 && p.y >= -1 && p.x <= W && p.y <= H; });
}

// The part's outline where the match puts it: the template's corners or, with a mask, the hull
// of its counted pixels, scaled and turned.
Polygon outline(const Model& model, const SceneMatch& m) {
    if (!model.hull.empty()) return placed(model, m, model.hull);
    const double hw = static_cast<double>(model.width) / 2, hh = static_cast<double>(model.height) / 2;
    const Point corners[] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    return placed(model, m, corners);
}

// Up to k of `matches`, best first, none whose outline overlaps a better one's by more than
// max_overlap of the smaller one.
std::vector<SceneMatch> distinct(const Model& model, std::vector<SceneMatch> matches, std::size_t k, double max_overlap) {
    std::ranges::stable_sort(matches, std::greater{}, &SceneMatch::score);
    // Outlines whose centres lie farther apart than this cannot touch.
    const double reach = std::hypot(static_cast<double>(model.width), static_cast<double>(model.height));
    const double half_w = (static_cast<double>(model.width) - 1) / 2, half_h = (static_cast<double>(model.height) - 1) / 2;
    std::vector<SceneMatch> kept;
    std::vector<Polygon> outlines;
    for (const SceneMatch& m : matches) {
        if (kept.size() == k) break;
        Polygon own = outline(model, m);
        const bool apart = std::ranges::all_of(std::views::iota(std::size_t{0}, kept.size()), [&](std::size_t i) {
            const double dx = (m.x + half_w) - (kept[i].x + half_w), dy = (m.y + half_h) - (kept[i].y + half_h);
            return std::hypot(dx, dy) >= reach || overlap(own, outlines[i]) <= max_overlap;
        });
        if (!apart) continue;
        kept.push_back(m);
        outlines.push_back(std::move(own));
    }
    return kept;
}

// The suppression radius that keeps the search's candidates on separate instances of the
// template: a quarter of its smaller side, at least 1.
std::size_t spread_radius(const Model& model) { return std::max<std::size_t>(1, std::min(model.width, model.height) / 4); }

// The largest suppression radius that merges only placements overlapping by more than
// max_overlap: two upright outlines at most r apart on either axis share at least
// (1 - r / side)^2 of their area.
std::size_t radius_within(double max_overlap, const Model& model) {
    const double r = std::ceil((1.0 - std::sqrt(max_overlap)) * static_cast<double>(std::min(model.width, model.height))) - 1;
    return r > 0 ? static_cast<std::size_t>(r) : 0;
}

// The matcher the request runs: the model's poses on the request's angles (angle 0 alone for a
// scale search without rotation), suppressing with the radius the kind of search needs.
Result<Matcher> matcher_for(const Model& model, const SearchRequest& request) {
    MatchConfig config = request.config;
    config.rotation = model.searches_poses() ? RotationMode::Enabled : RotationMode::Disabled;
    if (request.wanted == Wanted::Best) {
        config.nms_radius = request.nms_radius.value_or(MatchConfig{}.nms_radius);
    } else {
        config.nms_radius = request.nms_radius.value_or(spread_radius(model));
        if (request.max_overlap > kMaxOverlap) config.nms_radius = std::min(config.nms_radius, radius_within(request.max_overlap, model));
    }
    if (model.settings.rotation && request.angle_range) {
        const auto lo = static_cast<float>(request.angle_range->first), hi = static_cast<float>(request.angle_range->second);
        config.angle_range = AngleRange{lo, std::min(hi - lo, 360.0f)};
    } else if (!model.settings.rotation && model.settings.scale_range) {
        config.angle_range = AngleRange{0.0f, 0.0f};
    }
    QUILLET_TRY(config.validate());
    return Matcher(model.compiled, config);
}

}  // namespace

Status check_request(const Model& model, const SearchRequest& request) {
    const float least = request.config.min_score;
    const MetricTraits& metric = traits(request.config.metric);
    if (least > metric.best)
        return fail(err::InvalidRequest{format("min_score must be at most %g with %s, not %g: no score reaches it",
                                               static_cast<double>(metric.best), metric.name, static_cast<double>(least))});
    if (request.wanted == Wanted::AllAbove && least == -std::numeric_limits<float>::infinity())
        return fail(err::InvalidRequest{"find_all without k needs a min_score: every placement would be a match"});
    if (!(request.max_overlap >= 0.0 && request.max_overlap <= 1.0))
        return fail(err::InvalidRequest{format("max_overlap must lie between 0 and 1, not %g", request.max_overlap)});
    if (request.angle_range && !model.settings.rotation) return fail(err::InvalidRequest{"angle_range needs rotation=True"});
    return {};
}

namespace {

// One request's search of the scene: the placements it may report and the part it reads.
struct Context {
    const Model& model;
    const ImageView& scene;
    const SearchRequest& request;
    Box box;
    Searched part;
};

// Whether the score still rises one grid step beyond an edge of the searched pose space at the
// match's grid pose: the pose is then only where the search stopped, not a peak of the score,
// and no match. The edges are those of the angle range, the scale range (a grid scale more than
// half a step outside it lies beyond already) and the region; the circle, the scene's borders
// and a search without ranges have none.
Result<bool> rises_beyond_an_edge(const Context& c, const Matcher& matcher, const Match& m) {
    const GridPose& g = m.grid;
    const auto sx = static_cast<std::int64_t>(c.part.x0 + g.x), sy = static_cast<std::int64_t>(c.part.y0 + g.y);
    // Whether the scene's placement (x, y) at `pose` scores above the match.
    const auto beats = [&](std::int64_t x, std::int64_t y, std::size_t pose) -> Result<bool> {
        const Searched one = QUILLET_TRY(part_of(c.model, c.scene, Box{x, y, x, y}));
        return QUILLET_TRY(matcher.score_at(one.view, GridPose{0, 0, pose})) > m.score;
    };
    std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>> beyond;
    if (c.model.searches_poses()) {
        const PoseGrid grid = QUILLET_TRY(c.model.compiled->pose_grid(0));
        const AngleRange& arc = matcher.config().angle_range;
        if (c.model.settings.rotation && arc.span_deg < 360.0f)
            for (const std::ptrdiff_t d : {-1, 1})
                if (const std::size_t n = grid.angle_neighbour(g.pose, d); !arc.holds(grid.angle_at(n), grid.step_deg / 2))
                    beyond.emplace_back(sx, sy, n);
        if (const ScaleRange& range = c.model.compiled->poses->scales; range.searched()) {
            const float half = std::sqrt(grid.scales.ratio);
            const auto within = [&](std::size_t pose) {
                const float s = grid.scale_at(pose);
                return s >= range.lo / half && s <= range.hi * half;
            };
            if (!within(g.pose)) return true;
            for (const std::ptrdiff_t d : {-1, 1})
                if (const auto n = grid.scale_neighbour(g.pose, d); n && !within(*n)) beyond.emplace_back(sx, sy, *n);
        }
    }
    if (c.request.region) {
        const Box scene = QUILLET_TRY(placements_of(c.model, c.scene, std::nullopt));
        if (sx == c.box.x0 && sx > scene.x0) beyond.emplace_back(sx - 1, sy, g.pose);
        if (sx == c.box.x1 && sx < scene.x1) beyond.emplace_back(sx + 1, sy, g.pose);
        if (sy == c.box.y0 && sy > scene.y0) beyond.emplace_back(sx, sy - 1, g.pose);
        if (sy == c.box.y1 && sy < scene.y1) beyond.emplace_back(sx, sy + 1, g.pose);
    }
    for (const auto& [x, y, pose] : beyond)
        if (QUILLET_TRY(beats(x, y, pose))) return true;
    return false;
}

// One search of the part: its matches in the scene, those that lie inside it and are peaks of
// the pose space, and how many the matcher returned; none when nothing reaches a min_score.
struct Found {
    std::vector<SceneMatch> kept;
    std::size_t returned = 0;
};

Result<Found> search(const Context& c, const Matcher& matcher, std::optional<std::size_t> count) {
    if (std::chrono::steady_clock::now() >= matcher.config().deadline) return fail(err::TimedOut{});
    Result<std::vector<Match>> raw = std::vector<Match>{};
    if (count) {
        raw = matcher.match_image_topk(c.part.view, *count);
    } else if (auto best = matcher.match_image(c.part.view)) {
        raw->push_back(*best);
    } else {
        raw = std::unexpected(best.error());
    }
    if (!raw) {
        if (raw.error().is<err::NoCandidates>() && matcher.config().min_score > -std::numeric_limits<float>::infinity())
            return Found{};
        return std::unexpected(raw.error());
    }
    Found out;
    out.returned = raw->size();
    for (const Match& m : *raw) {
        const SceneMatch found{static_cast<double>(m.x) + static_cast<double>(c.part.x0),
                               static_cast<double>(m.y) + static_cast<double>(c.part.y0), m.angle_deg, m.score, m.scale};
        if (inside(c.model, found, c.scene) && !QUILLET_TRY(rises_beyond_an_edge(c, matcher, m))) out.kept.push_back(found);
    }
    return out;
}

// Up to k distinct matches (kMaxMatches for every match above min_score). The search's own
// suppression can leave several candidates on one instance (with rotation, one per angle
// step), so it is asked for 2k (without k, 64), then for twice as many while that can bring
// more places.
Result<std::vector<SceneMatch>> find_distinct(const Context& c, const SearchRequest& request) {
    const Matcher matcher = QUILLET_TRY(matcher_for(c.model, request));
    const bool every = request.wanted == Wanted::AllAbove;
    const std::size_t wanted = every ? kMaxMatches : request.k;
    std::size_t count = std::min(every ? std::size_t{64} : saturating_mul(request.k, std::size_t{2}), c.part.placements);
    std::size_t found = 0;
    while (true) {
        Found searched = QUILLET_TRY(search(c, matcher, count));
        std::vector<SceneMatch> places = distinct(c.model, std::move(searched.kept), wanted, request.max_overlap);
        // Asked for k, more places can come while they do, or while every candidate so far
        // reached past the scene or an edge; asked for all above min_score, while the search
        // returns as many as it was asked for.
        const bool more = every ? searched.returned == count : places.size() > found || (places.empty() && searched.returned > 0);
        if (places.size() == wanted || !more || count == c.part.placements) return places;
        found = places.size();
        count = std::min(saturating_mul(count, std::size_t{2}), c.part.placements);
    }
}

}  // namespace

Result<std::vector<SceneMatch>> find(const Model& model, const ImageView& scene, const SearchRequest& request) {
    QUILLET_TRY(check_request(model, request));
    const Box box = QUILLET_TRY(placements_of(model, scene, request.region));
    const Context c{model, scene, request, box, QUILLET_TRY(part_of(model, scene, box))};
    if (request.wanted != Wanted::Best) {
        if (request.wanted == Wanted::Top && request.k == 0) return std::vector<SceneMatch>{};
        return find_distinct(c, request);
    }
    const Matcher matcher = QUILLET_TRY(matcher_for(model, request));
    Found best = QUILLET_TRY(search(c, matcher, std::nullopt));
    if (best.returned == 0 || !best.kept.empty()) return std::move(best.kept);
    // The best reaches past the scene, or is no peak: the best of those that are.
    SearchRequest one = request;
    one.wanted = Wanted::Top;
    one.k = 1;
    one.max_overlap = kMaxOverlap;
    return find_distinct(c, one);
}

Result<CoarseScores> coarse_scores(const Model& model, const ImageView& scene, const SearchRequest& request) {
    QUILLET_TRY(check_request(model, request));
    const Searched part = QUILLET_TRY(part_of(model, scene, QUILLET_TRY(placements_of(model, scene, std::nullopt))));
    const Matcher matcher = QUILLET_TRY(matcher_for(model, request));
    return matcher.coarse_scores(part.view);
}

}  // namespace quillet
