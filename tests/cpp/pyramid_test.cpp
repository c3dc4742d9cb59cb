/*
 * Checks ImagePyramid::build_u8, which keeps a packed copy of the input as level 0 and adds
 * 2x2-reduced levels until max_levels is reached or a level becomes one pixel wide or high. It
 * also checks two downsamplers: downsample_u8_2x2_box averages each 2x2 block, rounding half up
 * and dropping an odd last row or column, and downsample_mask_2x2_all marks a coarse pixel valid
 * only when all four of its children are non-zero.
 */
#include "core/image/pyramid.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quillet {
namespace {

using Size = std::pair<std::size_t, std::size_t>;

// A fixed, non-flat byte pattern, so that averaged levels and misplaced rows show up as different
// data.
std::vector<std::uint8_t> textured(std::size_t w, std::size_t h) {
    std::vector<std::uint8_t> px(w * h);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 37 + i / 7) % 256);
    return px;
}

std::vector<Size> level_sizes(const ImagePyramid& p) {
    std::vector<Size> sizes;
    for (const auto& level : p.levels) sizes.emplace_back(level.width(), level.height());
    return sizes;
}

// A buffer of w*h bytes with stride w always fits the view that build dereferences.
ImagePyramid build(std::size_t w, std::size_t h, std::size_t max_levels) {
    auto px = textured(w, h);
    auto view = ImageView::create(px, w, h, w);
    return expect_ok(ImagePyramid::build_u8(*view, max_levels), "test pyramid");
}

// Each level halves both sides, rounding down, so 5x3 gives 2x1. Building stops once a side
// reaches 1, as 64x4 stops at 16x1 and 1x9 never reduces. A max_levels of 0 still yields level 0,
// just as 1 does.
TEST(ImagePyramid, LevelSizes) {
    struct Case {
        std::size_t w, h, max_levels;
        std::vector<Size> sizes;
    };
    const std::vector<Case> cases = {
        {640, 480, 6, {{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}}},
        {64, 4, 6, {{64, 4}, {32, 2}, {16, 1}}},
        {5, 3, 6, {{5, 3}, {2, 1}}},
        {2, 2, 6, {{2, 2}, {1, 1}}},
        {1, 9, 6, {{1, 9}}},
        {9, 1, 6, {{9, 1}}},
        {16, 16, 0, {{16, 16}}},
        {16, 16, 1, {{16, 16}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " max_levels " << c.max_levels);
        EXPECT_EQ(level_sizes(build(c.w, c.h, c.max_levels)), c.sizes);
    }
}

TEST(ImagePyramid, LevelZeroIsACopyOfTheInput) {
    auto px = textured(7, 5);
    auto view = ImageView::create(px, 7, 5, 7);
    auto p = ImagePyramid::build_u8(*view, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->levels[0].data(), px);
}

// The 1x1 level cannot be reduced further, so the pyramid holds 2 levels even though 3 were
// allowed.
TEST(ImagePyramid, TwoByTwoReducesToItsRoundedMean) {
    const std::vector<std::uint8_t> px = {1, 2, 3, 5};
    auto p = ImagePyramid::build_u8(*ImageView::create(px, 2, 2, 2), 3);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->levels.size(), 2u);
    EXPECT_EQ(p->levels[1].data(), (std::vector<std::uint8_t>{3}));  // (11 + 2) / 4
}

// The rule is (a + b + c + d + 2) / 4 in integers: a sum of 2 gives 1, a sum of 1 gives 0, and a
// sum of 101 gives 103 / 4, which truncates to 25.
TEST(Downsample, RoundsHalfUp) {
    struct Case {
        std::vector<std::uint8_t> px;  // a, b, c, d of a 2x2 image
        std::uint8_t expected;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 2}, 1},   {{0, 0, 0, 1}, 0},       {{255, 255, 255, 255}, 255},
        {{1, 2, 3, 4}, 3},   {{0, 0, 1, 1}, 1},       {{10, 20, 30, 41}, 25},
    };
    for (const auto& c : cases) {
        auto view = ImageView::create(c.px, 2, 2, 2);
        auto out = downsample_u8_2x2_box(*view);
        ASSERT_TRUE(out);
        ASSERT_EQ(out->width(), 1u);
        ASSERT_EQ(out->height(), 1u);
        EXPECT_EQ(out->data()[0], c.expected) << int(c.px[0]) << " " << int(c.px[1]) << " " << int(c.px[2]) << " "
                                              << int(c.px[3]);
    }
}

TEST(Downsample, DropsOddLastRowAndColumn) {
    // 5x3: only the top-left 4x2 block contributes.
    const std::vector<std::uint8_t> px = {
        0,  4,  8,  12, 200,
        4,  8,  12, 17, 200,
        99, 99, 99, 99, 99,
    };
    auto view = ImageView::create(px, 5, 3, 5);
    auto out = downsample_u8_2x2_box(*view);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 2u);
    EXPECT_EQ(out->height(), 1u);
    EXPECT_EQ(out->data(), (std::vector<std::uint8_t>{4, 12}));  // (16+2)/4, (49+2)/4
}

// A source one pixel wide or high has no full 2x2 block, and the error reports the source's own
// width and height.
TEST(Downsample, RefusesThinSources) {
    const std::vector<std::uint8_t> px(5, 1);
    for (auto [w, h] : {Size{1, 5}, Size{5, 1}}) {
        auto view = ImageView::create(px, w, h, w);
        auto out = downsample_u8_2x2_box(*view);
        ASSERT_FALSE(out);
        ASSERT_TRUE(out.error().is<err::InvalidDimensions>());
        EXPECT_EQ(out.error().as<err::InvalidDimensions>().width, w);
        EXPECT_EQ(out.error().as<err::InvalidDimensions>().height, h);
    }
}

// Any non-zero byte is a valid pixel; a coarse pixel is valid when its four children are.
TEST(DownsampleMask, CoarsePixelNeedsAllFourChildren) {
    const std::vector<std::uint8_t> mask = {1, 2, 255, 0, 7, 7,
                                            4, 8, 1,   1, 7, 7,
                                            9, 9, 9,   9, 9, 9};
    // Columns 0-1 hold 1, 2, 4 and 8, all non-zero, so they give 1. Columns 2-3 include a 0, so
    // they give 0. Columns 4-5 are all 7, so they give 1. Row 2 has no partner row and is dropped.
    // Passing 6x2 for 18 bytes is refused, and so is a 1x1 mask.
    EXPECT_EQ(expect_ok(downsample_mask_2x2_all(mask, 6, 3), "mask"), (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_FALSE(downsample_mask_2x2_all(mask, 6, 2));
    EXPECT_FALSE(downsample_mask_2x2_all(std::vector<std::uint8_t>{1}, 1, 1));
}

// The 0xEE padding bytes must not reach any level, and every output level is packed with stride
// equal to width whatever the input stride. 13x11 reduces to 6x5, then 3x2, then 1x1.
TEST(ImagePyramid, PaddedViewGivesThePackedPyramid) {
    const std::size_t w = 13, h = 11, stride = 20;
    auto packed = textured(w, h);
    std::vector<std::uint8_t> padded((h - 1) * stride + w, 0xEE);
    for (std::size_t y = 0; y < h; ++y)
        std::copy_n(packed.begin() + static_cast<std::ptrdiff_t>(y * w), w, padded.begin() + static_cast<std::ptrdiff_t>(y * stride));

    auto a = ImagePyramid::build_u8(*ImageView::create(packed, w, h, w), 4);
    auto b = ImagePyramid::build_u8(*ImageView::create(padded, w, h, stride), 4);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->levels.size(), 4u);  // 13x11, 6x5, 3x2, 1x1
    ASSERT_EQ(b->levels.size(), a->levels.size());
    for (std::size_t k = 0; k < a->levels.size(); ++k) {
        EXPECT_EQ(b->levels[k].width(), a->levels[k].width());
        EXPECT_EQ(b->levels[k].height(), a->levels[k].height());
        EXPECT_EQ(b->levels[k].stride(), b->levels[k].width());
        EXPECT_EQ(b->levels[k].data(), a->levels[k].data());
    }
}

}  // namespace
}  // namespace quillet
