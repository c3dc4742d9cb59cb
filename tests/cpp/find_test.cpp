#include <gtest/gtest.h>

#include <cmath>

#include "core/find/find.hpp"
#include "core/template/rotate.hpp"
#include "support/scenes.hpp"

namespace quillet {
namespace {

using scenes::Gray;

constexpr std::size_t kSide = 160, kPart = 48, kAt = (kSide - kPart) / 2;  // the part's centre is the scene's

Template part_of(const Gray& scene) {
    const Gray part = scenes::crop(scene, kAt, kAt, kPart, kPart);
    return expect_ok(Template::create(part.pixels, kPart, kPart), "part");
}

// A C++ caller gets the package's matcher: the turned template's canvas grows so that its
// corners count, and the match comes back in the scene's coordinates.
TEST(Find, ATurnedPartIsFoundOnAGrownCanvas) {
    const Gray scene = scenes::textured(kSide, kSide, 11);
    ModelSettings settings;
    settings.rotation = true;
    const Model model = expect_ok(compile_model(part_of(scene), settings), "model");
    EXPECT_GT(model.pad_x, 0u);
    const RotatedImage turned = rotate_u8_bilinear_masked(scene.view(), 0, 30.0f);
    const auto found = expect_ok(find(model, turned.image.view(), SearchRequest{}), "find");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].x, kAt, 0.5);
    EXPECT_NEAR(found[0].y, kAt, 0.5);
    EXPECT_NEAR(found[0].angle_deg, 30.0f, 0.5f);
    EXPECT_GT(found[0].score, 0.9f);
}

// A region keeps the matches whose centre lies in it; one that holds no placement's centre is
// refused, as are requests no score can meet.
TEST(Find, RegionsAndImpossibleRequests) {
    const Gray scene = scenes::textured(kSide, kSide, 12);
    const Model model = expect_ok(compile_model(part_of(scene), {}), "model");
    const double centre = kAt + (kPart - 1) / 2.0;
    SearchRequest elsewhere;
    elsewhere.region = Region{0, 0, 40, 40};
    const auto away = expect_ok(find(model, scene.view(), elsewhere), "find elsewhere");
    ASSERT_EQ(away.size(), 1u);
    EXPECT_LT(away[0].x + (kPart - 1) / 2.0, 40.0);
    EXPECT_LT(away[0].score, 1.0f);
    SearchRequest around = elsewhere;
    around.region = Region{static_cast<std::int64_t>(centre) - 2, static_cast<std::int64_t>(centre) - 2, 5, 5};
    const auto here = expect_ok(find(model, scene.view(), around), "find here");
    ASSERT_EQ(here.size(), 1u);
    EXPECT_NEAR(here[0].x, kAt, 0.05);
    EXPECT_EQ(here[0].score, 1.0f);

    const auto refused = [&](SearchRequest request) {
        const auto got = find(model, scene.view(), request);
        return !got && got.error().is<err::InvalidRequest>() ? got.error().message() : std::string("accepted");
    };
    SearchRequest outside;
    outside.region = Region{400, 10, 20, 20};
    EXPECT_EQ(refused(outside),
              "no placement of the template (48x48) has its centre in the region (400, 10, 20, 20) of the scene (160x160)");
    SearchRequest above_one;
    above_one.config.min_score = 1.5f;
    EXPECT_EQ(refused(above_one), "min_score must be at most 1 with zncc, not 1.5: no score reaches it");
    SearchRequest ssd_above_zero;
    ssd_above_zero.config.metric = Metric::Ssd;
    ssd_above_zero.config.min_score = 1.0f;
    EXPECT_EQ(refused(ssd_above_zero), "min_score must be at most 0 with ssd, not 1: no score reaches it");
    SearchRequest every;
    every.wanted = Wanted::AllAbove;
    EXPECT_EQ(refused(every), "find_all without k needs a min_score: every placement would be a match");
}

}  // namespace
}  // namespace quillet
