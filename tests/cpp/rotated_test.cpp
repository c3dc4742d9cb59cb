/*
 * Tests for the rotated-template bank. They cover the compile settings' validation order, the
 * angle-step floor, and masked bilinear rotation compared bit for bit with a per-pixel reference
 * written in the test. They also cover rotation followed by pyramid reduction, how a rotated
 * template becomes row runs of packed pixel pairs, and RotationSlot keeping only its first stored
 * template, even when many threads store at once. Every image here is row-major with the stride
 * equal to its width.
 */
#include "core/bank/rotated.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <latch>
#include <limits>
#include <numbers>
#include <thread>

#include "bank_fixtures.hpp"

namespace quillet {
namespace {

using scenes::waves;

// Turns the validation result into "ok" or the error text, so each table row is one string
// comparison.
std::string validate_message(CompileConfig config) {
    auto status = config.validate();
    return status ? "ok" : status.error().message();
}

// Each row breaks several rules at once, so the message shows which check runs first. {0, -1, nan}
// reports max_levels, and {360, nan} reports the coarse upper bound before min_step_deg is looked
// at.
TEST(CompileConfig, ChecksInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::size_t max_levels;
        float coarse, min;
        const char* message;
    };
    // The accepted rows show the bounds are inclusive: 90 is fine but 90.00001 is not, and min
    // equal to coarse is fine. Any positive finite min, down to the smallest denormal, passes.
    const Case cases[] = {
        {6, 10.0f, 0.5f, "ok"},
        {6, 10.0f, 10.0f, "ok"},
        {6, 10.0f, 0.001f, "ok"},
        {0, -1.0f, nan, "invalid config: max_levels must be at least 1"},
        {6, nan, 0.5f, "invalid config: coarse_step_deg must be a positive finite value"},
        {6, inf, 0.5f, "invalid config: coarse_step_deg must be a positive finite value"},
        {6, 0.0f, 0.5f, "invalid config: coarse_step_deg must be a positive finite value"},
        {6, 90.0f, 0.5f, "ok"},
        {6, 90.00001f, 0.5f, "invalid config: coarse_step_deg must be at most 90 degrees"},
        {6, 360.0f, nan, "invalid config: coarse_step_deg must be at most 90 degrees"},
        {6, 10.0f, -0.5f, "invalid config: min_step_deg must be a positive finite value"},
        {6, 10.0f, nan, "invalid config: min_step_deg must be a positive finite value"},
        {6, 1.0f, 2.0f, "invalid config: min_step_deg must not exceed coarse_step_deg"},
        {6, 10.0f, 1e-8f, "ok"},
        {6, 10.0f, std::numeric_limits<float>::denorm_min(), "ok"},
    };
    for (const Case& c : cases) {
        CompileConfig config;
        config.max_levels = c.max_levels;
        config.coarse_step_deg = c.coarse;
        config.min_step_deg = c.min;
        // The streamed values name the failing row, since the table has no labels.
        EXPECT_EQ(validate_message(config), c.message) << c.max_levels << " " << c.coarse << " " << c.min;
    }
}

// Only steps below 0.001 are refused. NaN and negative steps are accepted by this check.
TEST(CheckAngleStep, LeavesInvalidStepsToTheGrid) {
    EXPECT_TRUE(check_angle_step(0.001f));
    EXPECT_FALSE(check_angle_step(0.0009f));
    EXPECT_TRUE(check_angle_step(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(check_angle_step(-1.0f));
}

// Stride equals width, so the view covers the vector exactly.
ImageView view_of(const std::vector<std::uint8_t>& px, std::size_t w, std::size_t h) {
    return expect_ok(ImageView::create(px, w, h, w), "test view");
}

TEST(RotateDownsample, AngleZeroLevelZeroKeepsPixelsAndDropsLastRowAndColumn) {
    const std::size_t w = 7, h = 5;
    const auto px = waves(w, h).pixels;
    // Fill value 9 marks pixels outside the mask, and level 0 means no reduction.
    auto r = rotate_downsample_to_level(view_of(px, w, h), 9, 0, 0.0f);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->image.width(), w);
    ASSERT_EQ(r->image.height(), h);
    ASSERT_EQ(r->mask.size(), w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // At angle 0 the source position of the last column or row is exactly W-1 or H-1, so
            // it has no right or lower neighbour to interpolate with and is left out.
            const bool inside = x + 1 < w && y + 1 < h;
            EXPECT_EQ(r->mask[y * w + x], inside ? 1 : 0) << x << "," << y;
            EXPECT_EQ(r->image.data()[y * w + x], inside ? px[y * w + x] : 9) << x << "," << y;
        }
}

// A turned pixel counts when every source pixel it mixes in with a non-zero weight counts: at
// angle 0 only its own source does, so the mask passes through (less the last row and column);
// at 30 degrees every pixel whose source position lies within one pixel of the hole, in both
// axes, is left out, and the pixels kept have the values of the unmasked rotation.
// The rotation's definition, one pixel at a time: every 32-bit float operation in its order.
RotatedImage rotated_by_definition(const std::vector<std::uint8_t>& px, std::size_t W, std::size_t H, float angle_deg,
                                   const std::vector<std::uint8_t>& counted) {
    // 7 is the fill value, matching the one passed to rotate_u8_bilinear_masked below, so unmasked
    // pixels compare equal too.
    std::vector<std::uint8_t> pixels(W * H, 7), mask(W * H, 0);
    // The factor is given by its exact bit pattern rather than a decimal literal, so no literal
    // rounding enters the float product.
    const float theta = angle_deg * std::bit_cast<float>(0x3C8EFA35u);
    // Rotation is about (W-1)/2, (H-1)/2. For W=4 that is 1.5, a point between pixels.
    const float s = sinf(theta), c = cosf(theta), mx = float(W) - 1.0f, my = float(H) - 1.0f, cx = mx * 0.5f, cy = my * 0.5f;
    // Images with fewer than two rows or columns get no valid pixels: every pixel keeps the fill
    // value 7 and mask 0.
    for (std::size_t y = 0; y < H && W >= 2 && H >= 2; ++y)
        for (std::size_t x = 0; x < W; ++x) {
            const float dy = float(y) - cy, dx = float(x) - cx;
            // Inverse mapping: each output pixel looks up the source position it came from.
            const float sx = (c * dx + s * dy) + cx, sy = (dy * c - dx * s) + cy;
            // A NaN or infinite angle makes sx and sy NaN, every comparison fails, and the whole
            // output stays masked out.
            if (!(sx >= 0.0f && sy >= 0.0f && sx <= mx && sy <= my)) continue;
            const std::size_t x0 = std::size_t(sx), y0 = std::size_t(sy);
            // This also drops positions lying exactly on the last row or column, which the bounds
            // check above lets through.
            if (x0 + 1 >= W || y0 + 1 >= H) continue;
            const float tx = sx - float(x0), ty = sy - float(y0);
            const float w[4] = {(1.0f - ty) * (1.0f - tx), (1.0f - ty) * tx, ty * (1.0f - tx), ty * tx};
            const std::size_t at[4] = {y0 * W + x0, y0 * W + x0 + 1, (y0 + 1) * W + x0, (y0 + 1) * W + x0 + 1};
            bool counts = true;
            // An empty source mask counts everything. A source whose weight is exactly zero is
            // ignored, so at angle 0 (tx = ty = 0) only w[0]'s pixel matters.
            for (int k = 0; k < 4; ++k) counts = counts && (counted.empty() || w[k] == 0.0f || counted[at[k]]);
            if (!counts) continue;
            // The summation order, w[1] first, is part of the definition; float addition in
            // another order could differ in the last bit.
            const float v = ((float(px[at[1]]) * w[1] + float(px[at[0]]) * w[0]) + float(px[at[2]]) * w[2]) + float(px[at[3]]) * w[3];
            // lround rounds halves away from zero, for example 127.5 becomes 128.
            pixels[y * W + x] = v <= 0.0f ? 0 : v >= 255.0f ? 255 : std::uint8_t(std::lround(v));
            mask[y * W + x] = 1;
        }
    return RotatedImage{expect_ok(OwnedImage::create(std::move(pixels), W, H), "reference"), std::move(mask)};
}

// Every size (rows of one to nine and more pixels, odd and even), angle (exact quarter turns,
// tiny, huge, not finite) and source mask gives the definition's pixels and mask, bit for bit.
TEST(RotateMasked, EveryPixelIsTheDefinitions) {
    std::uint32_t seed = 1;
    // A fixed linear congruential sequence, so every run draws the same pixels and masks.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (std::size_t W : {1, 2, 3, 4, 5, 7, 8, 9, 16, 21})
        for (std::size_t H : {1, 2, 5, 12})
            for (float angle : {0.0f, 90.0f, -180.0f, 1e-7f, 12.5f, -37.25f, 135.0f, 1e6f, std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::quiet_NaN()})
                for (bool masked : {false, true}) {
                    std::vector<std::uint8_t> px(W * H), counted;
                    // Uses the top byte, the best-mixed bits of this generator.
                    for (auto& p : px) p = std::uint8_t(next() >> 24);
                    if (masked)
                        for (std::size_t i = 0; i < W * H; ++i) counted.push_back(next() % 5 != 0);
                    const RotatedImage want = rotated_by_definition(px, W, H, angle, counted);
                    const RotatedImage got = rotate_u8_bilinear_masked(view_of(px, W, H), 7, angle, counted);
                    for (std::size_t i = 0; i < W * H; ++i) {
                        EXPECT_EQ(got.mask[i], want.mask[i]) << W << "x" << H << " at " << angle << ", pixel " << i;
                        EXPECT_EQ(got.image.data()[i], want.image.data()[i]) << W << "x" << H << " at " << angle << ", pixel " << i;
                    }
                }
}

TEST(RotateMasked, ATurnedPixelCountsWhenEverySourceOfNonZeroWeightDoes) {
    const std::size_t w = 12, h = 10, hole_x = 5, hole_y = 4;
    const auto px = waves(w, h).pixels;
    std::vector<std::uint8_t> counted(w * h, 1);
    counted[hole_y * w + hole_x] = 0;
    // With no turn, each pixel's mask is its source's mask, less the last row and column.
    const RotatedImage upright = rotate_u8_bilinear_masked(view_of(px, w, h), 0, 0.0f, counted);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            EXPECT_EQ(upright.mask[y * w + x], x + 1 < w && y + 1 < h && counted[y * w + x]) << x << "," << y;

    const RotatedImage plain = rotate_u8_bilinear_masked(view_of(px, w, h), 0, 30.0f);
    const RotatedImage turned = rotate_u8_bilinear_masked(view_of(px, w, h), 0, 30.0f, counted);
    // The test recomputes source positions in double precision. At 30 degrees none lands so close
    // to a whole pixel distance from the hole that float rounding could flip the answer.
    const double t = 30.0 * std::numbers::pi / 180.0, cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    std::size_t dropped = 0;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t i = y * w + x;
            if (!plain.mask[i]) {
                EXPECT_EQ(turned.mask[i], 0);
                continue;
            }
            const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
            const double sx = std::cos(t) * dx + std::sin(t) * dy + cx, sy = dy * std::cos(t) - dx * std::sin(t) + cy;
            // A source within one pixel of the hole on both axes gives the hole a non-zero
            // bilinear weight.
            const bool near_hole = std::abs(sx - hole_x) < 1.0 && std::abs(sy - hole_y) < 1.0;
            dropped += near_hole;
            EXPECT_EQ(turned.mask[i], !near_hole) << x << "," << y;
            // Masking only removes pixels; those kept are unchanged.
            if (turned.mask[i]) EXPECT_EQ(turned.image.data()[i], plain.image.data()[i]) << x << "," << y;
        }
    // Ensures the hole really falls under some turned pixels, so the check above is not passing
    // without testing anything.
    EXPECT_GE(dropped, 2u);
}

TEST(RotateDownsample, ReducesImageAndMaskTogether) {
    // Each level halves with rounding down: 13 becomes 6 then 3, and 9 becomes 4 then 2.
    auto r = rotate_downsample_to_level(view_of(waves(13, 9).pixels, 13, 9), 0, 2, 30.0f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->image.width(), 3u);
    EXPECT_EQ(r->image.height(), 2u);
    EXPECT_EQ(r->mask.size(), 6u);
}

TEST(RotateDownsample, ReducedPixelIsValidOnlyWhenAllFourAre) {
    // At angle 0 the 4x4 mask is valid on the top-left 3x3 block, so after one reduction only
    // (0, 0) keeps all four finer pixels.
    const std::vector<std::uint8_t> px = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160};
    // Fill value 0, one reduction, no turn.
    auto r = rotate_downsample_to_level(view_of(px, 4, 4), 0, 1, 0.0f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mask, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    // Box averages of the rotated image, whose last row and column hold the fill value 0.
    EXPECT_EQ(r->image.data(), (std::vector<std::uint8_t>{(10 + 20 + 50 + 60 + 2) / 4, (30 + 0 + 70 + 0 + 2) / 4,
                                                          (90 + 100 + 0 + 0 + 2) / 4, (110 + 0 + 0 + 0 + 2) / 4}));
}

// A 4x4 image reduced to level 3 is refused, and the error cites width=1 height=1.
TEST(RotateDownsample, LevelTooDeepForTheImageFails) {
    auto r = rotate_downsample_to_level(view_of(waves(4, 4).pixels, 4, 4), 0, 3, 0.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid dimensions: width=1 height=1");
}

TEST(BuildRotatedTemplate, AngleZeroPlansCoverAllButTheLastRowAndColumn) {
    const std::size_t w = 6, h = 4;
    const auto px = waves(w, h).pixels;
    // Fill 0, level 0, angle 0: the valid region is the 5x3 top-left block.
    auto t = build_rotated_template(view_of(px, w, h), 0, 0, 0.0f);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->plan.n, (w - 1) * (h - 1));
    ASSERT_EQ(t->plan.runs.size(), h - 1);
    for (std::uint32_t y = 0; y + 1 < h; ++y) {
        // Each row yields one run: row y, starting at x 0, length 5, with its pairs starting at
        // index y*3, because 5 pixels need 3 pairs.
        EXPECT_EQ(t->plan.runs[y], (PlanRun{y, 0, static_cast<std::uint32_t>(w - 1), y * 3})) << y;
        for (std::uint32_t p = 0; p < 2; ++p)
            EXPECT_EQ(t->plan.pairs[y * 3 + p], px[y * w + 2 * p] | px[y * w + 2 * p + 1] << 16);
        EXPECT_EQ(t->plan.pairs[y * 3 + 2], px[y * w + 4]) << "an odd run ends in a lone pixel";
    }
}

TEST(BuildRotatedTemplate, FlatValidRegionIsRefused) {
    // Every pixel is 77, so the valid region has zero variance.
    const std::vector<std::uint8_t> px(25, 77);
    auto t = build_rotated_template(view_of(px, 5, 5), 0, 0, 20.0f);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "degenerate template: template variance too small");
}

// The template's plan.sum stores the mark, so a test can tell which store's template the slot
// kept.
std::unique_ptr<RotatedTemplate> marked_template(float mark) {
    auto t = std::make_unique<RotatedTemplate>();
    t->plan.sum = static_cast<std::uint64_t>(mark);
    return t;
}

TEST(RotationSlot, FirstStoreWins) {
    RotationSlot slot;
    EXPECT_EQ(slot.get(), nullptr);
    // The second template is dropped; store returns the one already held.
    const RotatedTemplate& first = slot.store(marked_template(1.0f));
    const RotatedTemplate& second = slot.store(marked_template(2.0f));
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(slot.get(), &first);
    EXPECT_EQ(slot.get()->plan.sum, 1u);
}

TEST(RotationSlot, RacingStoresAllSeeTheSameContent) {
    constexpr int kThreads = 16;
    RotationSlot slot;
    std::latch start(kThreads);
    std::vector<const RotatedTemplate*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto mine = marked_template(static_cast<float>(t));
            // The latch releases all threads together so their stores race.
            start.arrive_and_wait();
            seen[t] = &slot.store(std::move(mine));
        });
    }
    for (auto& thread : threads) thread.join();
    for (const RotatedTemplate* p : seen) EXPECT_EQ(p, slot.get());
    // The stored content is complete: one thread's whole template.
    EXPECT_LT(slot.get()->plan.sum, std::uint64_t{kThreads});
}

}  // namespace
}  // namespace quillet
