/*
 * Tests how a Template is compiled into a pyramid of levels, each with a matching plan, either
 * unrotated or with per-level banks of rotation slots whose angle step halves on each finer level.
 * Coarser levels are kept only while they stay large enough (32 pixels, counted as valid pixels at
 * every angle when rotating) and keep enough variance. The tests check level sizes, plan counts
 * and sums, and exact error texts. Slots are filled eagerly for the coarsest level or lazily by
 * rotated(level, index), which must hand back one stored object across calls and threads.
 */
#include "core/bank/compiled_template.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>

#include "bank_fixtures.hpp"
#include "core/image/pyramid.hpp"

namespace quillet {
namespace {

using testing::constant_template;
using scenes::waves;
using testing::textured_template;

// Every other field keeps its default; precompute_coarsest decides whether the coarsest bank's
// slots are filled during compilation (the default, as the defaults test shows) or left null until
// rotated() builds them.
CompileConfig config_with(bool precompute) {
    CompileConfig config;
    config.precompute_coarsest = precompute;
    return config;
}

// Folds success and failure into one string so a test can compare the exact error text, or "ok",
// in a single EXPECT_EQ.
std::string unrotated_error(const Template& tpl, std::size_t max_levels) {
    auto compiled = CompiledTemplate::compile_unrotated(tpl, max_levels);
    return compiled ? "ok" : compiled.error().message();
}

std::string rotated_error(const Template& tpl, const CompileConfig& config = {}) {
    auto compiled = CompiledTemplate::compile_rotated(tpl, config);
    return compiled ? "ok" : compiled.error().message();
}

// A slot counts as filled when its pointer is non-null; rotations holds at least grid.count slots,
// one per angle of the level's grid.
std::size_t filled_slots(const LevelBank& bank) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < bank.grid.count; ++i) n += bank.rotations[i].get() != nullptr;
    return n;
}

// Valid pixels of a w x h box rotated by angle_deg and reduced `level` times, counted with a
// mask reduction written here: a coarse pixel needs all four finer pixels valid.
std::size_t valid_pixels(std::size_t w, std::size_t h, std::size_t level, float angle_deg) {
    // The pixel values are irrelevant, since only the validity mask returned by the rotation is
    // used, so an all-zero image suffices.
    const std::vector<std::uint8_t> px(w * h, 0);
    std::vector<std::uint8_t> mask = rotate_u8_bilinear_masked(expect_ok(ImageView::create(px, w, h, w), "view"), 0, angle_deg).mask;
    for (std::size_t l = 0; l < level; ++l) {
        // Integer halving drops the last row or column of an odd size, so a 7-wide mask gives 3
        // coarse columns built from columns 0 to 5.
        std::vector<std::uint8_t> coarse((w / 2) * (h / 2));
        for (std::size_t y = 0; y < h / 2; ++y)
            for (std::size_t x = 0; x < w / 2; ++x)
                coarse[y * (w / 2) + x] = mask[2 * y * w + 2 * x] && mask[2 * y * w + 2 * x + 1] && mask[(2 * y + 1) * w + 2 * x] &&
                                          mask[(2 * y + 1) * w + 2 * x + 1];
        mask = std::move(coarse);
        w /= 2;
        h /= 2;
    }
    // Counts entries equal to exactly 1, which is the value the && expression above stores for a
    // valid coarse pixel.
    return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
}

// Fewest valid pixels over the 36 angles of a 10-degree grid.
std::size_t fewest_valid_pixels(std::size_t w, std::size_t h, std::size_t level) {
    // w * h is an upper bound, because no rotation can have more valid pixels than the box holds.
    std::size_t fewest = w * h;
    // k runs from 0 to 35, giving -180, -170, and so on up to 170 degrees; k = 7 gives -110, the
    // angle checked by the lazy-slot test below.
    for (int k = 0; k < 36; ++k) fewest = std::min(fewest, valid_pixels(w, h, level, -180.0f + 10.0f * static_cast<float>(k)));
    return fewest;
}

TEST(CompileUnrotated, TexturedSixtyFourKeepsFourLevels) {
    auto compiled = CompiledTemplate::compile_unrotated(textured_template(64, 64), 6);
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(compiled->poses.has_value());
    EXPECT_EQ(compiled->max_levels, 6u);
    // 64, 32, 16, 8: the 4x4 and 2x2 levels have fewer than 32 pixels.
    ASSERT_EQ(compiled->num_levels(), 4u);
    ASSERT_EQ(compiled->plans.size(), 4u);
    for (std::size_t l = 0; l < 4; ++l) {
        const std::size_t side = 64u >> l;
        EXPECT_EQ(compiled->levels[l].width(), side);
        EXPECT_EQ(compiled->levels[l].height(), side);
        // Without a mask, every pixel of the level enters the plan, so n equals side * side: 4096,
        // 1024, 256 and 64.
        EXPECT_EQ(compiled->plans[l].n, side * side);
        EXPECT_EQ(compiled->plans[l].width, side);
    }
    // Level 0 holds the template's own pixels, unchanged.
    EXPECT_EQ(compiled->levels[0].data(), waves(64, 64).pixels);
    // An unrotated compile has no poses, so any rotation request fails, even for level 0 and index
    // 0.
    auto r = compiled->rotated(0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "rotation unavailable: compiled without rotation support");
}

TEST(CompileUnrotated, Errors) {
    // The flat template is refused before any level is built; max_levels of zero is rejected as a
    // config error rather than yielding an empty pyramid.
    EXPECT_EQ(unrotated_error(constant_template(16, 16, 40), 6), "degenerate template: zero variance");
    EXPECT_EQ(unrotated_error(textured_template(16, 16), 0), "invalid config: max_levels must be at least 1");
    // max_levels caps the count even when coarser levels would pass the size and variance rules.
    auto one = CompiledTemplate::compile_unrotated(textured_template(64, 64), 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->num_levels(), 1u);
}

TEST(CompileUnrotated, VariationOnlyInTheDroppedColumnLeavesLevelZero) {
    // Only column 8 varies, alternating 255 and 0 down the rows, so level 0 has variance and
    // compiles; halving 9 columns keeps only columns 0 to 7, which are all 100.
    std::vector<std::uint8_t> px(9 * 8, 100);
    for (std::size_t y = 0; y < 8; ++y) px[y * 9 + 8] = static_cast<std::uint8_t>(y % 2 ? 255 : 0);
    auto compiled = CompiledTemplate::compile_unrotated(expect_ok(Template::create(px, 9, 8), "tpl"), 6);
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->num_levels(), 1u);
}

TEST(CompileUnrotated, CoarsestLevelNeedsThirtyTwoPixels) {
    struct Case {
        std::size_t w, h, levels;
    };
    // 64x2 reduces to 32x1 (kept); 62x2 to 31x1 (removed); level 0 stays however small.
    for (Case c : {Case{64, 2, 2}, Case{62, 2, 1}, Case{2, 2, 1}}) {
        const Template tpl = textured_template(c.w, c.h);
        auto compiled = CompiledTemplate::compile_unrotated(tpl, 6);
        ASSERT_TRUE(compiled) << c.w;
        EXPECT_EQ(compiled->num_levels(), c.levels) << c.w;
    }
    // The 31x1 level is removed for its size, not for flatness.
    auto pyramid = expect_ok(ImagePyramid::build_u8(textured_template(62, 2).view(), 2), "pyramid");
    EXPECT_TRUE(TemplatePlan::from_view(pyramid.levels[1].view()));
}

// Pixel noise loses most of its variance in one 2x2 reduction, so without rotation no coarser
// level is kept; the waves of textured_template keep theirs. With rotation the rule removes
// one level at most (the pixel floor keeps four), and the angle steps stay those the pixel
// floor alone would give: 10 degrees at level 3, so 5 at the coarsest level kept.
TEST(CompileLevels, CoarseLevelsMustKeepHalfTheVariance) {
    std::vector<std::uint8_t> noise(64 * 64);
    std::uint32_t s = 5;
    // A fixed linear congruential sequence seeded with 5; the top byte of each state becomes a
    // pixel, so the noise is identical on every run.
    for (auto& p : noise) p = static_cast<std::uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
    const Template noisy = expect_ok(Template::create(noise, 64, 64), "noise");
    EXPECT_EQ(expect_ok(CompiledTemplate::compile_unrotated(noisy, 6), "plain").num_levels(), 1u);
    EXPECT_EQ(expect_ok(CompiledTemplate::compile_unrotated(textured_template(64, 64), 6), "plain").num_levels(), 4u);
    const CompiledTemplate rotated = expect_ok(CompiledTemplate::compile_rotated(noisy, CompileConfig{}), "rotated");
    ASSERT_EQ(rotated.num_levels(), 3u);
    EXPECT_EQ(rotated.poses->banks[2].grid.step_deg, 5.0f);
    // The step halves on each finer level: 5 at level 2, 2.5 at level 1 and 1.25 at level 0.
    EXPECT_EQ(rotated.poses->banks[0].grid.step_deg, 1.25f);
    EXPECT_NE(rotated.poses->banks[2].rotations[0].get(), nullptr) << "the kept coarsest level is precomputed";
}

// A disc mask: every level's plan holds the pixels under the mask halved with the all-four
// rule (reduced here independently), with their sum; a mask keeping every pixel is no mask,
// and one keeping fewer than 32 is refused with its count.
TEST(CompileMasked, PlansHoldTheCountedPixelsOfEveryLevel) {
    const std::size_t side = 64;
    const auto px = scenes::textured(side, side, 3, 2).pixels;
    std::vector<std::uint8_t> disc(side * side);
    for (std::size_t i = 0; i < disc.size(); ++i) {
        // 31.5 is the centre between pixels 31 and 32 of a 64-pixel side, and the radius is 30, so
        // the disc stays inside the box.
        const double dx = static_cast<double>(i % side) - 31.5, dy = static_cast<double>(i / side) - 31.5;
        disc[i] = dx * dx + dy * dy <= 30.0 * 30.0;
    }
    const Template tpl = expect_ok(Template::create_masked(px, disc, side, side), "masked template");
    for (const bool rotated : {false, true}) {
        const CompiledTemplate c = rotated ? expect_ok(CompiledTemplate::compile_rotated(tpl, {}), "compile")
                                           : expect_ok(CompiledTemplate::compile_unrotated(tpl, 6), "compile");
        ASSERT_GE(c.num_levels(), 3u);
        std::vector<std::uint8_t> mask = disc;
        // For l > 0, w has already been halved by the loop increment, so the finer mask being read
        // is 2 * w wide; at l = 1, for example, w is 32 and rows of the 64-wide mask are read.
        for (std::size_t l = 0, w = side; l < c.num_levels(); ++l, w /= 2) {
            if (l > 0) {
                std::vector<std::uint8_t> coarse((w) * (w));
                for (std::size_t y = 0; y < w; ++y)
                    for (std::size_t x = 0; x < w; ++x)
                        coarse[y * w + x] = mask[2 * y * 2 * w + 2 * x] && mask[2 * y * 2 * w + 2 * x + 1] &&
                                            mask[(2 * y + 1) * 2 * w + 2 * x] && mask[(2 * y + 1) * 2 * w + 2 * x + 1];
                mask = std::move(coarse);
            }
            std::uint64_t n = 0, sum = 0;
            for (std::size_t i = 0; i < mask.size(); ++i)
                if (mask[i]) ++n, sum += c.levels[l].data()[i];
            EXPECT_EQ(c.plans[l].n, n) << "level " << l;
            EXPECT_EQ(c.plans[l].sum, sum) << "level " << l;
        }
    }
    // Any non-zero byte keeps a pixel, so a mask of 9s keeps all of them and is stored as no mask
    // at all.
    EXPECT_TRUE(expect_ok(Template::create_masked(px, std::vector<std::uint8_t>(side * side, 9), side, side), "all").mask().empty());
    std::vector<std::uint8_t> sparse(side * side, 0);
    // Exactly 31 kept pixels, one below the required 32, so the error text carries the count 31.
    std::fill_n(sparse.begin(), 31, 1);
    auto refused = Template::create_masked(px, sparse, side, side);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the mask keeps 31 template pixels; at least 32 must count");
    // A mask one byte shorter than the image is refused.
    EXPECT_FALSE(Template::create_masked(px, std::vector<std::uint8_t>(side * side - 1, 1), side, side));
}

TEST(CompileRotated, TexturedSixtyFourWithDefaults) {
    auto compiled = CompiledTemplate::compile_rotated(textured_template(64, 64), CompileConfig{});
    ASSERT_TRUE(compiled);
    ASSERT_TRUE(compiled->poses.has_value());
    const PoseBanks* rot = &*compiled->poses;
    EXPECT_EQ(compiled->max_levels, 6u);
    // 64, 32, 16, 8: the 2x2 level is too thin, the 4x4 one too sparse.
    ASSERT_EQ(compiled->num_levels(), 4u);
    ASSERT_EQ(rot->banks.size(), 4u);
    const float steps[] = {1.25f, 2.5f, 5.0f, 10.0f};
    // Each grid covers 360 degrees: 360 / 10 gives 36 angles at level 3, and 360 / 1.25 gives 288
    // at level 0.
    const std::size_t counts[] = {288, 144, 72, 36};
    for (std::size_t l = 0; l < 4; ++l) {
        EXPECT_EQ(compiled->levels[l].width(), 64u >> l);
        EXPECT_EQ(rot->banks[l].grid.step_deg, steps[l]) << l;
        EXPECT_EQ(rot->banks[l].grid.count, counts[l]) << l;
        // With the default precompute, only the coarsest level, level 3, has its 36 slots filled;
        // finer levels start empty.
        EXPECT_EQ(filled_slots(rot->banks[l]), l == 3 ? 36u : 0u) << l;
    }
    EXPECT_EQ(rot->config.max_levels, 6u);
    EXPECT_TRUE(rot->config.precompute_coarsest);
}

TEST(CompileRotated, WithoutPrecomputeSlotsFillOnFirstRequest) {
    auto compiled = CompiledTemplate::compile_rotated(textured_template(64, 64), config_with(false));
    ASSERT_TRUE(compiled);
    const PoseBanks* rot = &*compiled->poses;
    ASSERT_EQ(rot->banks.size(), 4u);
    for (const LevelBank& bank : rot->banks) EXPECT_EQ(filled_slots(bank), 0u);

    // Level 3, index 7 is built on demand; the second call must return the very same pointer,
    // which is also the one stored in the slot.
    auto first = compiled->rotated(3, 7);
    ASSERT_TRUE(first);
    auto second = compiled->rotated(3, 7);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(rot->banks[3].rotations[7].get(), *first);
    EXPECT_EQ(filled_slots(rot->banks[3]), 1u);
    // Index 7 of the 10-degree grid is -110 degrees; the rotation has the level's 8x8 box.
    EXPECT_EQ((*first)->plan.width, 8u);
    EXPECT_EQ((*first)->plan.height, 8u);
    // The plan's n must equal the independent count: the rotated mask reduced three times with the
    // all-four rule.
    EXPECT_EQ((*first)->plan.n, valid_pixels(64, 64, 3, -110.0f));
}

TEST(CompileRotated, PrecomputedSlotsHoldWhatALazyBuildGives) {
    const Template tpl = textured_template(48, 40);
    // Compiles the same 48x40 template twice: one with the coarsest slots filled up front, one
    // that builds each slot on request; runs and pairs must match for every angle.
    auto eager = CompiledTemplate::compile_rotated(tpl, config_with(true));
    auto lazy = CompiledTemplate::compile_rotated(tpl, config_with(false));
    ASSERT_TRUE(eager);
    ASSERT_TRUE(lazy);
    ASSERT_EQ(eager->num_levels(), lazy->num_levels());
    const std::size_t c = eager->num_levels() - 1;
    const LevelBank& bank = eager->poses->banks[c];
    for (std::size_t i = 0; i < bank.grid.count; ++i) {
        const RotatedTemplate* stored = bank.rotations[i].get();
        ASSERT_NE(stored, nullptr) << i;
        auto built = lazy->rotated(c, i);
        ASSERT_TRUE(built) << i;
        EXPECT_EQ(stored->plan.runs, (*built)->plan.runs) << i;
        EXPECT_EQ(stored->plan.pairs, (*built)->plan.pairs) << i;
    }
}

TEST(CompileRotated, IndexErrors) {
    auto compiled = CompiledTemplate::compile_rotated(textured_template(64, 64), config_with(false));
    ASSERT_TRUE(compiled);
    // With 4 levels, the valid indices are 0 to 3; level 0's grid has 288 angles, so index 288 is
    // one past the end.
    auto bad_level = compiled->rotated(4, 0);
    ASSERT_FALSE(bad_level);
    EXPECT_EQ(bad_level.error().message(), "index out of bounds: level index=4 len=4");
    auto bad_angle = compiled->rotated(0, 288);
    ASSERT_FALSE(bad_angle);
    EXPECT_EQ(bad_angle.error().message(), "index out of bounds: angle_idx index=288 len=288");
}

TEST(CompileRotated, DegenerateTemplates) {
    // The 2x2 template is refused as too small for rotation; a flat template is refused for zero
    // variance whether it is small or large.
    EXPECT_EQ(rotated_error(textured_template(2, 2)), "degenerate template: template too small for rotation");
    EXPECT_EQ(rotated_error(constant_template(3, 3, 90)), "degenerate template: zero variance");
    EXPECT_EQ(rotated_error(constant_template(64, 64, 90)), "degenerate template: zero variance");
}

TEST(CompileRotated, CoarsestLevelNeedsThirtyTwoValidPixelsAtEveryAngle) {
    // 16x13: level 1 is 8x6 with at least 32 valid pixels at every angle, and is kept.
    // 28x28: level 2 is 7x7, 49 pixels, but only 31 valid at some angle, and is removed.
    ASSERT_EQ(fewest_valid_pixels(16, 13, 1), 32u);
    ASSERT_EQ(fewest_valid_pixels(28, 28, 2), 31u);
    struct Case {
        std::size_t w, h, levels;
    };
    // Both precompute settings must give the same level counts, so the at-every-angle pixel floor
    // does not depend on when the slots are built.
    for (bool precompute : {true, false}) {
        for (Case c : {Case{16, 13, 2}, Case{28, 28, 2}}) {
            auto compiled = CompiledTemplate::compile_rotated(textured_template(c.w, c.h), config_with(precompute));
            ASSERT_TRUE(compiled) << c.w;
            EXPECT_EQ(compiled->num_levels(), c.levels) << c.w << " precompute " << precompute;
        }
    }
}

TEST(CompileRotated, LevelZeroAloneIsKeptAndBuiltOnlyWhenAsked) {
    // Flat but for the last row and column, which no angle-0 sample reaches: the rotation at
    // 0 degrees (index 18) sees a flat region.
    const std::vector<std::uint8_t> px = {5, 5, 9, 5, 5, 9, 9, 9, 9};
    const Template tpl = expect_ok(Template::create(px, 3, 3), "tpl");
    auto lazy = CompiledTemplate::compile_rotated(tpl, config_with(false));
    ASSERT_TRUE(lazy);
    EXPECT_EQ(lazy->num_levels(), 1u);
    // Asking twice checks that the failure is not cached as a filled slot: it recurs, and the slot
    // stays null.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = lazy->rotated(0, 18);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "degenerate template: template variance too small");
    }
    EXPECT_EQ(lazy->poses->banks[0].rotations[18].get(), nullptr);

    // Precomputing level 0 fails with the error of the lowest failing angle.
    std::string first_failure;
    // Level 0 is the only, and so the coarsest, level, with a 36-angle 10-degree grid; index 18 is
    // -180 + 18 * 10 = 0 degrees. The lowest failing index is found by walking indices upward.
    for (std::size_t i = 0; i < 36 && first_failure.empty(); ++i) {
        auto r = lazy->rotated(0, i);
        if (!r) first_failure = r.error().message();
    }
    EXPECT_EQ(rotated_error(tpl, config_with(true)), first_failure);
}

TEST(CompileRotated, EverySizeCompilesWithAUsableCoarsestLevel) {
    std::vector<std::size_t> sides;
    // Sides 6 to 70, plus three larger ones, cover odd and even sizes and every place where the
    // level count changes.
    for (std::size_t s = 6; s <= 70; ++s) sides.push_back(s);
    for (std::size_t s : {96, 100, 128}) sides.push_back(s);
    for (bool precompute : {true, false}) {
        for (std::size_t side : sides) {
            auto compiled = CompiledTemplate::compile_rotated(textured_template(side, side), config_with(precompute));
            ASSERT_TRUE(compiled) << side << ": " << compiled.error().message();
            const std::size_t c = compiled->num_levels() - 1;
            EXPECT_GE(compiled->levels[c].width(), 3u) << side;
            const LevelBank& bank = compiled->poses->banks[c];
            EXPECT_EQ(filled_slots(bank), precompute ? bank.grid.count : 0u) << side;
            for (std::size_t i = 0; i < bank.grid.count; ++i) {
                auto r = compiled->rotated(c, i);
                ASSERT_TRUE(r) << side << " angle " << i;
                // Level 0 is exempt from the pixel floor, since a template keeps level 0 however
                // small it is.
                if (c > 0) {
                    EXPECT_GE((*r)->plan.n, kMinCoarsestPixels) << side << " angle " << i;
                }
            }
        }
    }
}

TEST(CompileRotated, RefusesAnAbsurdGridBeforeBuildingIt) {
    CompileConfig config;
    config.coarse_step_deg = 1e-6f;
    config.min_step_deg = 1e-6f;
    // The per-grid limit is checked on the step alone, before any level or rotation is built.
    const std::string reason = "invalid config: angle step below 0.001 degrees: an angle grid would hold more than 360000 angles";
    EXPECT_EQ(rotated_error(textured_template(64, 64), config), reason);
    // 0.002 degrees is allowed for one grid, 180000 angles, but not on the 4 levels of a 64x64
    // template together.
    config.coarse_step_deg = config.min_step_deg = 0.002f;
    EXPECT_EQ(rotated_error(textured_template(64, 64), config),
              "invalid config: angle steps too fine: the levels' grids would hold more than 360000 rotations");
    // A minimum the levels never halve down to is harmless: 10 / 2^3 is the finest step here.
    config.coarse_step_deg = 10.0f;
    // The minimum only limits how far halving may go; with a coarse step of 10 and four levels,
    // the finest step reached is 1.25.
    config.min_step_deg = 1e-8f;
    EXPECT_TRUE(CompiledTemplate::compile_rotated(textured_template(64, 64), config));
}

TEST(CompileRotated, ConcurrentRequestsForOneSlotShareOneObject) {
    auto compiled = CompiledTemplate::compile_rotated(textured_template(64, 64), config_with(false));
    ASSERT_TRUE(compiled);
    constexpr int kThreads = 12;
    // The latch holds all 12 threads until each has arrived, so their requests for the empty slot
    // at level 1, index 40, race.
    std::latch start(kThreads);
    std::vector<const RotatedTemplate*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            auto r = compiled->rotated(1, 40);
            // A failed request leaves nullptr in seen, which then fails the comparison with the
            // non-null stored pointer.
            if (r) seen[t] = *r;
        });
    }
    for (auto& thread : threads) thread.join();
    const RotatedTemplate* stored = compiled->poses->banks[1].rotations[40].get();
    ASSERT_NE(stored, nullptr);
    for (const RotatedTemplate* p : seen) EXPECT_EQ(p, stored);
}

}  // namespace
}  // namespace quillet
