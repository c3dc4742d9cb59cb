#include "core/search/candidate_policy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/kernel/kernel.hpp"
#include "support/scenes.hpp"

namespace quillet {
namespace {

CompiledTemplate compiled_from(const scenes::Gray& g) {
    auto tpl = expect_ok(Template::create(g.pixels, g.width, g.height), "template");
    return expect_ok(CompiledTemplate::compile_unrotated(tpl, 1), "compile");
}

const PlainRules kPlain;
const AdaptiveRules kAdaptive;

Beam beam(std::variant<PlainRules, AdaptiveRules> rules, std::size_t beam_width, std::size_t nms_radius, float min_score = kNoScore) {
    Beam b;
    b.rules = rules;
    b.config.beam_width = beam_width;
    b.config.nms_radius = nms_radius;
    b.config.min_score = min_score;
    return b;
}

// The best k per angle of a deep scan are the peaks of a scan keeping k: the beams share one
// scan as deep as the deepest of them needs.
TEST(BestPerAngle, PrefixOfADeepScanIsAShallowScan) {
    const scenes::Gray image = scenes::textured(60, 50, 3);
    const scenes::Gray tpl_a = scenes::textured(12, 12, 4), tpl_b = scenes::textured(12, 12, 5);
    const CompiledTemplate a = compiled_from(tpl_a), b = compiled_from(tpl_b);
    const ScanTarget targets[] = {{&a.plans[0], 3}, {&b.plans[0], 4}};
    for (Metric metric : {Metric::Zncc, Metric::Ssd}) {
        auto scan = [&](std::size_t k) {
            return expect_ok(scan_range(image.view(), targets, ScanParams{metric, k, 1e-8f, kNoScore}, ScanRegion{5, 7, 30, 25}), "scan");
        };
        const std::vector<Peak> deep = scan(1000);  // every placement of the region
        for (std::size_t k : {0, 1, 3, 40, 494, 1000}) EXPECT_EQ(best_per_angle(deep, k), scan(k)) << k;
    }
}

TEST(TakePeaks, PlainRulesDropPeaksBelowMinScore) {
    const std::vector<Peak> scanned{{0, 0, 0, 0.9f}, {5, 0, 0, 0.4f}, {9, 0, 0, 0.2f}, {0, 0, 1, 0.5f}, {1, 0, 1, 0.1f}};
    std::vector<Peak> plain, adaptive;
    beam(kPlain, 8, 0, 0.3f).take(scanned, 2, plain);
    beam(kAdaptive, 8, 0, 0.3f).take(scanned, 2, adaptive);
    EXPECT_EQ(plain, (std::vector<Peak>{{0, 0, 0, 0.9f}, {5, 0, 0, 0.4f}, {0, 0, 1, 0.5f}}));
    EXPECT_EQ(adaptive, (std::vector<Peak>{{0, 0, 0, 0.9f}, {5, 0, 0, 0.4f}, {0, 0, 1, 0.5f}, {1, 0, 1, 0.1f}}));
}

// The level's list holds each placement once, best first; a beam's members index it, and the
// plain rules without suppression keep a placement found twice, twice.
TEST(KeepCandidates, OneListOfDistinctPlacementsIndexedByEveryBeam) {
    const CompiledTemplate compiled = compiled_from(scenes::textured(12, 12, 4));
    const Peak p{4, 2, 0, 0.8f}, q{10, 2, 0, 0.7f}, r{11, 2, 0, 0.6f}, s{30, 9, 0, 0.5f};
    std::vector<Beam> beams{beam(kPlain, 3, 0), beam(kPlain, 2, 2), beam(kAdaptive, 8, 2)};
    std::vector<std::vector<Peak>> pools{{q, p, q, s}, {r, q, p}, {s, r}};
    const BeamFront front = keep_candidates(beams, pools, compiled, 0, nullptr, Stage::Refine);
    std::vector<Peak> listed;
    for (const Candidate& c : front.candidates) {
        listed.push_back(peak_of(c));
        EXPECT_EQ(c.level, 0u);
        EXPECT_EQ(c.angle_deg, 0.0f);
    }
    EXPECT_EQ(listed, (std::vector<Peak>{p, q, r, s}));
    ASSERT_EQ(front.beams.size(), 3u);
    EXPECT_EQ(front.beams[0].members, (std::vector<std::size_t>{0, 1, 1}));  // p, q, q: the first three, unsuppressed
    EXPECT_EQ(front.beams[1].members, (std::vector<std::size_t>{0, 1}));     // r lies within 2 of q
    EXPECT_EQ(front.beams[2].members, (std::vector<std::size_t>{2, 3}));
}

TEST(KeepCandidates, EmptyPoolsKeepNothing) {
    const CompiledTemplate compiled = compiled_from(scenes::textured(12, 12, 4));
    const BeamFront front = keep_candidates({beam(kPlain, 3, 1), beam(kAdaptive, 3, 1)}, {{}, {}}, compiled, 0, nullptr, Stage::Coarse);
    EXPECT_TRUE(front.candidates.empty());
    for (const Beam& b : front.beams) EXPECT_TRUE(b.members.empty());
}

}  // namespace
}  // namespace quillet
