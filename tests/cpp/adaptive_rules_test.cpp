#include "core/search/adaptive_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/candidate/nms.hpp"
#include "support/scenes.hpp"

namespace quillet {
namespace {

using scenes::drawn;

CompiledTemplate compiled_from(const scenes::Gray& g) {
    auto tpl = expect_ok(Template::create(g.pixels, g.width, g.height), "template");
    return expect_ok(CompiledTemplate::compile_unrotated(tpl, 6), "compile");
}

CompiledTemplate smooth_template() { return compiled_from(scenes::textured(64, 64, 5, 6)); }

// Peaks 10 pixels apart, further than any suppression radius here, with these scores.
std::vector<Peak> spread(const std::vector<float>& scores) {
    std::vector<Peak> pool;
    for (std::uint32_t i = 0; i < scores.size(); ++i) pool.push_back(Peak{10 * (i % 10), 10 * (i / 10), 0, scores[i]});
    return pool;
}

// The scores of the beam's candidates, or of the near-ties, in list order.
std::vector<float> scores_of(const std::vector<Candidate>& candidates, bool near_ties = false) {
    std::vector<float> out;
    for (const Candidate& c : candidates)
        if (c.near_tie == near_ties) out.push_back(c.score);
    return out;
}

TEST(CandidatesFromPool, KeepByPhaseMarginAboveLevelZero) {
    const CompiledTemplate compiled = smooth_template();
    ASSERT_GE(compiled.num_levels(), 3u);
    const float m = compiled.phase_margins[1];
    ASSERT_GT(m, 0.0f);
    const float best = 0.9f, inside = best - m / 2, outside = best - m - 0.005f;
    const std::vector<float> four = {best, inside, outside, 0.2f};
    MatchConfig zncc, ssd;
    ssd.metric = Metric::Ssd;
    struct Case {
        std::string name;
        const MatchConfig& config;
        std::size_t level;
        Stage stage;
        std::size_t matches;
        std::vector<float> kept;
        std::vector<float> near_ties;
    };
    // `outside` misses the margin by less than either slack: a near-tie, even where the beam drops it.
    ASSERT_LT(0.005f, kRefineSlack);
    const std::vector<float> ties = {best, inside, outside};
    const std::vector<Case> cases = {
        {"refinement for one match: the margin only", zncc, 1, Stage::Refine, 1, {best, inside}, ties},
        {"refinement for several matches: the beam too", zncc, 1, Stage::Refine, 2, four, ties},
        {"coarse stage: the beam and the margin", zncc, 1, Stage::Coarse, 1, four, ties},
        {"level 0: the beam", zncc, 0, Stage::Refine, 1, four, {}},
        {"SSD: the beam", ssd, 1, Stage::Refine, 1, four, {}},
    };
    for (const auto& c : cases) {
        const auto kept = candidates_from_pool(spread(four), compiled, c.level, c.config, nullptr, c.stage, c.matches);
        EXPECT_EQ(scores_of(kept), c.kept) << c.name;
        EXPECT_EQ(scores_of(kept, true), c.near_ties) << c.name;
    }
}

// Near-ties: placements best within one step that reach the floor, the beam's own candidate
// among them (its place gets a near-tie's window too); the list stays best first.
TEST(CandidatesFromPool, NearTiesAreLocalBestsWithinTheFloor) {
    const CompiledTemplate compiled = smooth_template();
    const MatchConfig config;
    const float best = 0.9f, floor = best - (compiled.phase_margins[1] + kRefineSlack);
    const std::vector<Peak> pool = {
        {100, 100, 0, best},
        {101, 100, 0, best - 0.001f},   // beside the best
        {200, 100, 0, floor + 0.004f},  // a near-tie
        {201, 100, 0, floor + 0.003f},  // beside it
        {202, 100, 0, floor + 0.002f},  // two steps on: its own
        {300, 100, 0, floor - 0.001f},  // below the floor
    };
    std::vector<std::pair<std::size_t, bool>> kept;
    for (const Candidate& c : candidates_from_pool(pool, compiled, 1, config, nullptr, Stage::Refine, 1)) kept.emplace_back(c.x, c.near_tie);
    EXPECT_EQ(kept, (std::vector<std::pair<std::size_t, bool>>{{100, false}, {100, true}, {200, true}, {202, true}}));
}

// The coarse stage keeps near-ties further below the best than a refinement does.
TEST(CandidatesFromPool, CoarseStageKeepsNearTiesFurtherBelowTheBest) {
    const CompiledTemplate compiled = smooth_template();
    const float best = 0.9f, below = best - compiled.phase_margins[1] - (kRefineSlack + kMarginSlack) / 2;
    const std::vector<Peak> pool = {{100, 100, 0, best}, {200, 100, 0, below}};
    for (Stage stage : {Stage::Coarse, Stage::Refine}) {
        const auto kept = candidates_from_pool(pool, compiled, 1, MatchConfig{}, nullptr, stage, 1);
        const bool tie = std::ranges::any_of(kept, [](const Candidate& c) { return c.x == 200 && c.near_tie; });
        EXPECT_EQ(tie, stage == Stage::Coarse);
    }
}

// Near-ties cost the next level at most a coarse beam of roi_radius windows in all: 16 windows of
// 17 x 17 placements with the defaults, 513 windows of 3 x 3.
TEST(CandidatesFromPool, NearTiesAreAsManyAsACoarseBeamOfWindowsAffords) {
    const CompiledTemplate compiled = smooth_template();
    MatchConfig zncc, ssd;
    ssd.metric = Metric::Ssd;
    ASSERT_EQ(kNearTieBeams, 1u);
    auto near_ties = [&](const MatchConfig& config, std::size_t level) {
        return scores_of(candidates_from_pool(spread(std::vector<float>(2000, 0.9f)), compiled, level, config, nullptr, Stage::Refine, 1),
                         true).size();
    };
    EXPECT_EQ(near_ties(zncc, 1), 513u);
    EXPECT_EQ(near_ties(zncc, 0), 0u) << "level 0 gives the matches";
    EXPECT_EQ(near_ties(ssd, 1), 0u) << "SSD has no margin";

    // Windows at level 1 from candidates of level 2, and at level 0 from level 1.
    for (std::size_t level : {2, 1}) {
        const Candidate beam{.level = level}, tie{.level = level, .near_tie = true};
        const Window wide = window_of(beam, zncc), small = window_of(tie, zncc);
        EXPECT_EQ(std::tie(wide.radius, wide.peaks, wide.moves), std::tuple(zncc.roi_radius, zncc.per_angle_topk, kMaxWindowMoves));
        const auto expected = level == 1 ? std::tuple(std::size_t{1}, zncc.per_angle_topk, kMaxWindowMoves) : std::tuple(std::size_t{1}, std::size_t{9}, 0);
        EXPECT_EQ(std::tie(small.radius, small.peaks, small.moves), expected);
    }
}

// A ramp reads the same at every offset (margin 0); a checkerboard of 4-pixel squares reads
// flat 4x4 blocks half a square off (margin 1 on level 2).
TEST(CandidatesFromPool, MarginKeepsMoreCandidatesTheLargerItIs) {
    const MatchConfig config;
    const std::size_t coarse_beam = beam_of(config, Stage::Coarse, 2);
    const CompiledTemplate ramp = compiled_from(drawn(64, 64, [](std::size_t x, std::size_t y) { return 2 * x + y; }));
    const CompiledTemplate checkers = compiled_from(drawn(64, 64, [](std::size_t x, std::size_t y) { return (x / 4 + y / 4) % 2 ? 220 : 30; }));
    ASSERT_GE(checkers.num_levels(), 3u);
    ASSERT_NEAR(checkers.phase_margins[2], 1.0f, 1e-6);
    const std::vector<float> ties(100, 0.9f);
    auto kept = [&](const CompiledTemplate& compiled, std::size_t level) {
        return scores_of(candidates_from_pool(spread(ties), compiled, level, config, nullptr, Stage::Refine, 1)).size();
    };
    EXPECT_EQ(kept(ramp, 2), coarse_beam);
    EXPECT_EQ(kept(checkers, 2), kMaxBeamsInMargin * coarse_beam);
    EXPECT_EQ(kept(checkers, 1), coarse_beam) << "level 1 feeds level 0: one coarse beam at most";
}

// Leaving out of a pool what scores below pool_floor keeps the same candidates and near-ties, on
// random pools of clustered look-alikes at several angles, for every stage, level, metric and
// number of matches; where it keeps by count, nothing is left out.
TEST(PoolFloor, PeaksBelowItChangeNoCandidate) {
    const CompiledTemplate compiled = smooth_template();
    const PoseGrid grid = expect_ok(PoseGrid::create(-180.0f, 180.0f, 10.0f), "grid");
    std::mt19937 rng(23);
    MatchConfig zncc, ssd;
    ssd.metric = Metric::Ssd;
    std::size_t left_out = 0;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<Peak> pool;
        const float best = std::uniform_real_distribution<float>(0.3f, 1.0f)(rng);
        const float spread = std::uniform_real_distribution<float>(0.01f, 0.5f)(rng);
        const std::size_t places = 1 + rng() % 40;
        for (std::size_t i = 0; i < places; ++i) {
            const std::uint32_t x = rng() % 60, y = rng() % 60, angle = rng() % grid.count;
            for (std::size_t j = 0; j < 1 + rng() % 12; ++j)
                pool.push_back(Peak{x + static_cast<std::uint32_t>(rng() % 3), y + static_cast<std::uint32_t>(rng() % 3),
                                    static_cast<std::uint32_t>((angle + rng() % 3) % grid.count),
                                    best - std::uniform_real_distribution<float>(0, spread)(rng)});
        }
        float top = kNoScore;
        for (const Peak& p : pool) top = std::max(top, p.score);
        for (const MatchConfig* config : {&zncc, &ssd})
            for (std::size_t level : {0, 1, 2})
                for (Stage stage : {Stage::Coarse, Stage::Refine})
                    for (std::size_t matches : {1, 3}) {
                        const float floor = pool_floor(compiled, level, *config, stage, matches, top);
                        std::vector<Peak> kept_part;
                        std::ranges::copy_if(pool, std::back_inserter(kept_part), [&](const Peak& p) { return p.score >= floor; });
                        left_out += pool.size() - kept_part.size();
                        auto listed = [&](std::vector<Peak> peaks) {
                            std::vector<std::tuple<std::size_t, std::size_t, std::size_t, float, bool>> out;
                            for (const Candidate& c : candidates_from_pool(std::move(peaks), compiled, level, *config, &grid, stage, matches))
                                out.emplace_back(c.x, c.y, c.pose, c.score, c.near_tie);
                            return out;
                        };
                        EXPECT_EQ(listed(kept_part), listed(pool)) << "trial " << trial << " level " << level;
                        if (stage == Stage::Coarse || matches > 1 || level == 0 || config == &ssd) {
                            EXPECT_EQ(kept_part.size(), pool.size());
                        }
                    }
    }
    EXPECT_GT(left_out, 1000u) << "the floor leaves some peaks out";
}

// Suppressing only the best placements_for_survivors(n, r) placements of a dense score map
// keeps the same first n survivors as suppressing all of them, on maps with broad peaks
// (smooth surfaces) and without (noise).
TEST(PlacementsForSurvivors, SufficeForSuppressionToKeepThatMany) {
    std::mt19937 rng(11);
    for (int smooth : {0, 1}) {
        for (std::size_t radius : {0, 1, 3, 6}) {
            std::vector<Peak> all;
            for (std::uint32_t y = 0; y < 40; ++y)
                for (std::uint32_t x = 0; x < 50; ++x) {
                    const float wave = smooth ? std::sin(0.4f * float(x)) * std::cos(0.3f * float(y)) : 0.0f;
                    all.push_back(Peak{x, y, 0, wave + std::uniform_real_distribution<float>(0, smooth ? 0.01f : 1)(rng)});
                }
            for (std::size_t n : {1, 4, 16}) {
                auto everything = all;
                auto full = nms_2d(everything, radius);
                full.resize(std::min(full.size(), n));
                std::vector<Peak> best = everything;  // sorted best first by nms_2d
                best.resize(std::min(best.size(), placements_for_survivors(n, radius)));
                EXPECT_EQ(nms_2d(best, radius, {}, n), full) << "smooth=" << smooth << " radius=" << radius << " n=" << n;
            }
        }
    }
    EXPECT_EQ(placements_for_survivors(16, 4), 16u * 81u);
    EXPECT_EQ(placements_for_survivors(2, std::size_t{1} << 40), std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace quillet
