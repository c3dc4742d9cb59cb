// The Matcher against a search that keeps candidates by the plain stage rules alone
// (plain_search.hpp): whatever the configuration, its best match scores at least as well, and
// the best of its top-k never scores below its best match.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/search/matcher.hpp"
#include "core/template/rotate.hpp"
#include "support/scenes.hpp"
#include "tests/cpp/plain_search.hpp"

namespace quillet {
namespace {

using scenes::Gray;

// A scene: a textured image with a textured template pasted at (x, y), turned by angle_deg
// (masked to the turned template's valid pixels), plus Gaussian noise; and how to search it.
struct Case {
    std::uint32_t seed;
    std::size_t width, height, tpl_width, tpl_height, x, y;
    float angle_deg;
    double noise_sigma;
    std::size_t levels;  // compiled pyramid levels
    float coarse_step_deg, min_step_deg;
    MatchConfig config;
    std::size_t k;
    ScaleRange scales = {};  // with rotation; the plain search knows no scales
};

std::string describe(const Case& c) {
    const MatchConfig& m = c.config;
    return "seed " + std::to_string(c.seed) + ": image " + std::to_string(c.width) + "x" + std::to_string(c.height) + ", template " +
           std::to_string(c.tpl_width) + "x" + std::to_string(c.tpl_height) + " at (" + std::to_string(c.x) + ", " + std::to_string(c.y) +
           ") turned " + std::to_string(c.angle_deg) + ", noise " + std::to_string(c.noise_sigma) + "; compile (" + std::to_string(c.levels) +
           ", " + std::to_string(c.coarse_step_deg) + ", " + std::to_string(c.min_step_deg) + "); " +
           (m.metric == Metric::Zncc ? "zncc" : "ssd") + (m.rotation == RotationMode::Enabled ? " rotated" : " unrotated") +
           (m.parallel ? " parallel" : "") + ", beam " + std::to_string(m.beam_width) + ", per_angle_topk " + std::to_string(m.per_angle_topk) +
           ", nms " + std::to_string(m.nms_radius) + ", roi " + std::to_string(m.roi_radius) + ", half range " +
           std::to_string(m.angle_half_range_steps) + ", k " + std::to_string(c.k) +
           (c.scales.searched() ? ", scales " + std::to_string(c.scales.lo) + " to " + std::to_string(c.scales.hi) + " by " +
                                      std::to_string(c.scales.step)
                                : "");
}

// Deterministic pseudo-random numbers, the same on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next() {
        s_ ^= s_ << 13, s_ ^= s_ >> 7, s_ ^= s_ << 17;
        return s_;
    }
    std::size_t in(std::size_t lo, std::size_t hi) { return lo + next() % (hi - lo + 1); }  // inclusive
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }         // [0, 1)
    double gauss() { return std::sqrt(-2.0 * std::log(1.0 - unit())) * std::cos(6.283185307179586 * unit()); }

private:
    std::uint64_t s_;
};

Gray template_of(const Case& c) { return scenes::textured(c.tpl_width, c.tpl_height, c.seed * 2 + 1); }

Gray scene_of(const Case& c) {
    Gray scene = scenes::textured(c.width, c.height, c.seed * 2);
    const Gray tpl = template_of(c);
    const RotatedImage turned = rotate_u8_bilinear_masked(tpl.view(), 0, c.angle_deg);
    for (std::size_t j = 0; j < tpl.height; ++j)
        for (std::size_t i = 0; i < tpl.width; ++i)
            if (turned.mask[j * tpl.width + i]) scene.at(c.x + i, c.y + j) = turned.image.data()[j * tpl.width + i];
    Rng rng(c.seed);
    if (c.noise_sigma > 0)
        for (auto& p : scene.pixels) p = static_cast<std::uint8_t>(std::clamp(std::lround(p + c.noise_sigma * rng.gauss()), 0l, 255l));
    return scene;
}

std::shared_ptr<const CompiledTemplate> compile(const Case& c) {
    const Gray g = template_of(c);
    auto tpl = expect_ok(Template::create(g.pixels, g.width, g.height), "template");
    auto compiled = c.config.rotation == RotationMode::Enabled
                        ? CompiledTemplate::compile_rotated(tpl, CompileConfig{c.levels, c.coarse_step_deg, c.min_step_deg}, c.scales)
                        : CompiledTemplate::compile_unrotated(tpl, c.levels);
    if (!compiled) return nullptr;
    return std::make_shared<const CompiledTemplate>(std::move(*compiled));
}

Case random_case(std::uint32_t seed) {
    Rng rng(seed + 1000);
    Case c{};
    c.seed = seed;
    c.width = rng.in(20, 70), c.height = rng.in(20, 70);
    c.tpl_width = rng.in(10, std::min<std::size_t>(25, c.width)), c.tpl_height = rng.in(10, std::min<std::size_t>(25, c.height));
    c.x = rng.in(0, c.width - c.tpl_width), c.y = rng.in(0, c.height - c.tpl_height);
    const bool rotation = rng.next() % 2 == 0;
    c.angle_deg = rotation ? static_cast<float>(rng.unit() * 360.0 - 180.0) : 0.0f;
    c.noise_sigma = std::array{0.0, 2.0, 6.0}[rng.in(0, 2)];
    c.levels = rng.in(1, 4);
    c.coarse_step_deg = std::array{15.0f, 30.0f, 45.0f, 90.0f}[rng.in(0, 3)];
    c.min_step_deg = std::min(c.coarse_step_deg, std::array{5.0f, 15.0f}[rng.in(0, 1)]);
    MatchConfig& m = c.config;
    m.rotation = rotation ? RotationMode::Enabled : RotationMode::Disabled;
    m.metric = rng.next() % 2 == 0 ? Metric::Zncc : Metric::Ssd;
    m.parallel = rng.next() % 4 == 0;
    m.beam_width = rng.in(1, 4);
    m.per_angle_topk = rng.in(1, 3);
    m.nms_radius = rng.in(0, 7);
    m.roi_radius = rng.in(0, 3);
    m.angle_half_range_steps = rng.in(0, 2);
    c.k = std::array<std::size_t, 4>{1, 2, 5, 7}[rng.in(0, 3)];
    return c;
}

// Whether the Matcher is never worse than the plain search on this case, with the failures
// reported. A case whose template does not compile proves nothing and passes.
::testing::AssertionResult never_worse(const Case& c) {
    const auto compiled = compile(c);
    if (!compiled) return ::testing::AssertionSuccess();
    const Gray scene = scene_of(c);
    const Matcher matcher(compiled, c.config);
    auto best = matcher.match_image(scene.view());
    auto top = matcher.match_image_topk(scene.view(), c.k);
    const auto plain_best = plain_search::match(scene.view(), *compiled, c.config);
    const auto plain_top = plain_search::topk(scene.view(), *compiled, c.config, c.k);
    std::string failures;
    auto score = [](const auto& r) { return r && !r->empty() ? std::to_string(r->front().score) : std::string("none"); };
    if (plain_best && !(best && best->score >= plain_best->score))
        failures += " match_image " + (best ? std::to_string(best->score) : "none") + " < plain " + std::to_string(plain_best->score) + ";";
    if (!plain_top.empty() && !(top && !top->empty() && top->front().score >= plain_top.front().score))
        failures += " top-k " + score(top) + " < plain " + std::to_string(plain_top.front().score) + ";";
    if (best && !(top && !top->empty() && top->front().score >= best->score))
        failures += " top-k " + score(top) + " < match_image " + std::to_string(best->score) + ";";
    if (failures.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(c) << ":" << failures;
}

// Cases where rules that are usually better lost what the plain rules keep: rotated search,
// a turned copy in a small scene. `ks` lists the calls compared, 0 for match_image; where the
// copy is clean enough, the plain search finds it, and so must the Matcher.
struct Lost {
    const char* what;
    Case c;
    std::vector<std::size_t> ks;
    bool copy_found;
};

Case rotated_case(std::uint32_t seed, std::array<std::size_t, 6> geometry, float angle, double noise, std::size_t levels,
                  float coarse_step, float min_step, Metric metric, std::array<std::size_t, 5> settings) {
    const auto [w, h, tw, th, x, y] = geometry;
    MatchConfig m;
    m.rotation = RotationMode::Enabled;
    m.metric = metric;
    std::tie(m.beam_width, m.per_angle_topk, m.nms_radius, m.roi_radius, m.angle_half_range_steps) =
        std::tuple(settings[0], settings[1], settings[2], settings[3], settings[4]);
    return Case{seed, w, h, tw, th, x, y, angle, noise, levels, coarse_step, min_step, m, 0};
}

Result<Match> best_of(Result<std::vector<Match>> matches) {
    if (!matches) return std::unexpected(matches.error());
    if (matches->empty()) return fail(err::NoCandidates{"none"});
    return matches->front();
}

TEST(SearchFloor, KeepsWhatThePlainRulesFindInCasesOnceLost) {
    const Lost cases[] = {
        {"top-k widened by beam_width peaks per angle: a wrong place for every k",
         rotated_case(630, {43, 58, 23, 16, 7, 40}, 22.29f, 0.0, 4, 45.0f, 5.0f, Metric::Ssd, {1, 1, 7, 3, 1}), {2, 5, 7}, true},
        {"coarse suppression by angle: top-k keeps a look-alike",
         rotated_case(117, {60, 33, 16, 15, 16, 16}, -124.7f, 6.0, 3, 90.0f, 15.0f, Metric::Zncc, {4, 3, 7, 2, 2}), {2, 7}, true},
        {"best match without suppression",
         rotated_case(11, {27, 54, 22, 22, 5, 14}, 107.3f, 2.0, 2, 45.0f, 5.0f, Metric::Ssd, {3, 2, 0, 0, 0}), {0}, false},
    };
    for (const Lost& lost : cases) {
        SCOPED_TRACE(lost.what);
        const Case& c = lost.c;
        const auto compiled = compile(c);
        ASSERT_TRUE(compiled);
        const Gray scene = scene_of(c);
        const Matcher matcher(compiled, c.config);
        for (std::size_t k : lost.ks) {
            SCOPED_TRACE(k);
            const auto plain = k == 0 ? plain_search::match(scene.view(), *compiled, c.config)
                                      : std::optional(plain_search::topk(scene.view(), *compiled, c.config, k).front());
            const auto found = k == 0 ? matcher.match_image(scene.view()) : best_of(matcher.match_image_topk(scene.view(), k));
            ASSERT_TRUE(plain && found);
            EXPECT_GE(found->score, plain->score);
            if (!lost.copy_found) continue;
            for (const Match& m : {*plain, Match(*found)}) {
                EXPECT_NEAR(m.x, float(c.x), 1.0f);
                EXPECT_NEAR(m.y, float(c.y), 1.0f);
            }
        }
    }
}

TEST(SearchFloor, NeverWorseThanThePlainRulesOnRandomSmallScenes) {
    for (std::uint32_t seed = 0; seed < 1500; ++seed) EXPECT_TRUE(never_worse(random_case(seed)));
}

// The search for the best match alone skips work only where it cannot change that match: its
// first candidate is the full search's, placement, pose and score bits. A third of the rotated
// cases search a range of scales too, whose neighbouring scales are scanned around each window's
// best.
TEST(SearchFloor, TheBestAloneIsTheFullSearchsBest) {
    std::size_t compared = 0;
    for (std::uint32_t seed = 0; seed < 1500; ++seed) {
        Case c = random_case(seed);
        if (c.config.rotation == RotationMode::Enabled && seed % 3 == 0) c.scales = ScaleRange{0.85f, 1.15f, seed % 2 ? 0.05f : 0.1f};
        const auto compiled = compile(c);
        if (!compiled) continue;
        const Gray scene = scene_of(c);
        const Matcher matcher(compiled, c.config);
        const auto all = matcher.match_candidates_with_cfg(scene.view(), c.config, 1, false);
        const auto best = matcher.match_candidates_with_cfg(scene.view(), c.config, 1, true);
        ASSERT_EQ(all.has_value(), best.has_value()) << describe(c);
        if (!all) continue;
        const Candidate &a = all->front(), &b = best->front();
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.pose == b.pose && std::bit_cast<std::uint32_t>(a.score) == std::bit_cast<std::uint32_t>(b.score))
            << describe(c) << ": (" << a.x << ", " << a.y << ", " << a.pose << ", " << a.score << ") against (" << b.x << ", " << b.y
            << ", " << b.pose << ", " << b.score << ")";
        compared += all->size() > best->size();
    }
    EXPECT_GT(compared, 20u);  // cases where the search for the best alone left candidates out
}

}  // namespace
}  // namespace quillet
