#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/bank/pose_grid.hpp"
#include "core/search/matcher.hpp"
#include "core/template/rotate.hpp"
#include "support/scenes.hpp"

namespace quillet {
namespace {

using scenes::Gray;
using scenes::textured;

// A template cut from a textured scene, and a scene holding a copy of the whole scene's
// content rotated about the template's centre: the template then appears rotated by the
// given angle, with its top-left placement unchanged.
struct RotatedScene {
    Gray scene;
    std::size_t x, y;
};

constexpr std::size_t kTpl = 48;

// `base` with its side x side patch at (px, py) turned by angle_deg about the patch centre.
Gray with_rotated_patch(const Gray& base, std::size_t px, std::size_t py, std::size_t side, float angle_deg) {
    Gray patch = scenes::crop(base, px, py, side, side);
    auto rotated = rotate_u8_bilinear_masked(patch.view(), 0, angle_deg);
    Gray scene = base;
    for (std::size_t j = 0; j < side; ++j)
        for (std::size_t i = 0; i < side; ++i)
            if (rotated.mask[j * side + i]) scene.at(px + i, py + j) = rotated.image.data()[j * side + i];
    return scene;
}

RotatedScene rotated_scene(const Gray& base, float angle_deg) {
    // The template sits at the centre of the rotated patch, so its window turns about its own
    // centre and its surroundings stay textured.
    const std::size_t side = 96, px = 80, py = 60;
    return {with_rotated_patch(base, px, py, side, angle_deg), px + (side - kTpl) / 2, py + (side - kTpl) / 2};
}

std::shared_ptr<const CompiledTemplate> compile_rotated(const Gray& tpl) {
    auto t = expect_ok(Template::create(tpl.pixels, tpl.width, tpl.height), "template");
    return std::make_shared<const CompiledTemplate>(expect_ok(CompiledTemplate::compile_rotated(t, CompileConfig{}), "compile"));
}

float angle_error(float a, float b) { return std::fabs(wrap_deg(a - b)); }

struct Variant {
    Metric metric;
    bool parallel;
};

class RotatedSearch : public ::testing::TestWithParam<Variant> {};

TEST_P(RotatedSearch, FindsRotatedCopiesWithinHalfAPixelAndHalfADegree) {
    const Gray base = textured(256, 216, 11, 3);
    const Gray tpl = scenes::crop(base, 80 + 24, 60 + 24, kTpl, kTpl);
    auto compiled = compile_rotated(tpl);
    MatchConfig config;
    config.rotation = RotationMode::Enabled;
    config.metric = GetParam().metric;
    config.parallel = GetParam().parallel;
    const Matcher matcher(compiled, config);
    for (float angle : {-170.0f, -45.0f, 0.0f, 30.0f, 95.0f, 179.5f}) {
        SCOPED_TRACE(angle);
        auto s = rotated_scene(base, angle);
        auto match = matcher.match_image(s.scene.view());
        ASSERT_TRUE(match) << match.error().message();
        EXPECT_LT(std::fabs(match->x - float(s.x)), 0.5f);
        EXPECT_LT(std::fabs(match->y - float(s.y)), 0.5f);
        EXPECT_LT(angle_error(match->angle_deg, angle), 0.5f) << match->angle_deg;
    }
}

INSTANTIATE_TEST_SUITE_P(MetricsAndModes, RotatedSearch,
                         ::testing::Values(Variant{Metric::Zncc, false}, Variant{Metric::Zncc, true}, Variant{Metric::Ssd, false},
                                           Variant{Metric::Ssd, true}));

TEST(RotatedSearchModes, SerialAndParallelGiveIdenticalResults) {
    const Gray base = textured(256, 216, 11, 3);
    const Gray tpl = scenes::crop(base, 80 + 24, 60 + 24, kTpl, kTpl);
    auto s = rotated_scene(base, 37.0f);
    for (Metric metric : {Metric::Zncc, Metric::Ssd}) {
        MatchConfig serial;
        serial.rotation = RotationMode::Enabled;
        serial.metric = metric;
        MatchConfig parallel = serial;
        parallel.parallel = true;
        auto a = expect_ok(Matcher(compile_rotated(tpl), serial).match_image_topk(s.scene.view(), 4), "serial");
        auto b = expect_ok(Matcher(compile_rotated(tpl), parallel).match_image_topk(s.scene.view(), 4), "parallel");
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i].x), std::bit_cast<std::uint32_t>(b[i].x));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i].y), std::bit_cast<std::uint32_t>(b[i].y));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i].angle_deg), std::bit_cast<std::uint32_t>(b[i].angle_deg));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i].score), std::bit_cast<std::uint32_t>(b[i].score));
        }
    }
}

TEST(RotatedSearchModes, UnrotatedSearchOnRotatedCompileUsesPlainPlans) {
    const Gray base = textured(256, 216, 11, 3);
    const Gray tpl = scenes::crop(base, 104, 84, kTpl, kTpl);
    auto candidates = expect_ok(Matcher(compile_rotated(tpl), MatchConfig{}).match_candidates_with_cfg(base.view(), MatchConfig{}), "search");
    EXPECT_EQ(candidates.front().x, 104u);
    EXPECT_EQ(candidates.front().y, 84u);
}

// Templates of every size whose coarse levels lose their rotations (3x3 and 4x4 coarsest
// levels keep too few valid pixels) compile, every match succeeds, and rotated copies are
// found: the search starts at the coarsest level whose rotations are usable. A 7x7 or 8x8
// coarsest level can still pick a wrong angle on some textures, so a few misses are allowed
// and listed.
TEST(RotatedSearchSizes, RotatedCopiesOfEverySizeAreFound) {
    std::vector<std::size_t> sizes;
    for (std::size_t s = 12; s <= 70; ++s) sizes.push_back(s);
    for (std::size_t s : {96, 100, 128}) sizes.push_back(s);
    MatchConfig config;
    config.rotation = RotationMode::Enabled;
    config.parallel = true;
    std::size_t cases = 0;
    std::vector<std::string> misses;
    for (std::size_t size : sizes) {
        const std::size_t side = 2 * size + 8 + size % 2, margin = 24;  // same centre as the template
        // Texture grain grows with the template, as in photographs, so that coarse levels see texture.
        const Gray base = textured(side + 2 * margin, side + 2 * margin, std::uint32_t(size), 2 + int(size / 16));
        const std::size_t tx = margin + (side - size) / 2, ty = tx;
        const Matcher matcher(compile_rotated(scenes::crop(base, tx, ty, size, size)), config);
        for (float angle : {45.0f, -120.0f}) {
            const Gray scene = with_rotated_patch(base, margin, margin, side, angle);
            auto match = matcher.match_image(scene.view());
            ASSERT_TRUE(match) << "size " << size << ": " << match.error().message();
            ++cases;
            if (std::fabs(match->x - float(tx)) >= 1.0f || std::fabs(match->y - float(ty)) >= 1.0f ||
                angle_error(match->angle_deg, angle) >= 2.0f)
                misses.push_back(std::to_string(size) + "@" + std::to_string(int(angle)));
        }
    }
    std::string listed;
    for (const auto& m : misses) listed += m + " ";
    EXPECT_LE(misses.size() * 20, cases) << "missed: " << listed;
}

}  // namespace
}  // namespace quillet
