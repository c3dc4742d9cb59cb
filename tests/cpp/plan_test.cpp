/*
 * Checks how Template::create validates its buffer and how TemplatePlan turns an image view,
 * optionally masked, into row runs of pixels, packed pixel pairs, blocks of runs and the sums n,
 * St, Stt and var_t = n*Stt - St^2. Each plan test either builds a packed view and compares the
 * plan with hand-worked fields, or uses same_plan to show that a full mask or a padded stride
 * gives the same plan as the plain packed view. Refused inputs are checked by their error message
 * text.
 */
#include "core/template/plan.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/template/template.hpp"

namespace quillet {
namespace {

// Rows are packed, with stride equal to width, so px must hold exactly w*h bytes.
ImageView packed_view(const std::vector<std::uint8_t>& px, std::size_t w, std::size_t h) {
    return expect_ok(ImageView::create(px, w, h, w), "test view");
}

// The buffer must be exactly width*height bytes: 11 bytes for 3x4 is BufferTooSmall with needed 12
// and got 11, while 13 bytes and any zero dimension are InvalidDimensions. A valid template stores
// its pixels packed, so its view's stride equals its width.
TEST(Template, CreateChecksTheBuffer) {
    struct Case {
        std::size_t len, w, h;
        QuilletError::Kind expected;
    };
    const std::vector<Case> cases = {
        {11, 3, 4, err::BufferTooSmall{12, 11}},
        {13, 3, 4, err::InvalidDimensions{3, 4}},
        {0, 0, 4, err::InvalidDimensions{0, 4}},
        {0, 3, 0, err::InvalidDimensions{3, 0}},
    };
    for (const auto& c : cases) {
        auto t = Template::create(std::vector<std::uint8_t>(c.len, 9), c.w, c.h);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message(), QuilletError{c.expected}.message());
    }
    auto ok = Template::create(std::vector<std::uint8_t>(12, 9), 3, 4);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->width(), 3u);
    EXPECT_EQ(ok->height(), 4u);
    EXPECT_EQ(ok->view().stride, 3u);
}

// Compares every plan member, so equal plans agree on runs, pair packing, block boundaries and all
// sums, not just on the pixel count.
bool same_plan(const TemplatePlan& a, const TemplatePlan& b) {
    return a.width == b.width && a.height == b.height && a.runs == b.runs && a.pairs == b.pairs &&
           a.block_ends == b.block_ends && a.n == b.n && a.sum == b.sum && a.sum_sq == b.sum_sq && a.var_t == b.var_t;
}

TEST(TemplatePlan, TwoPixelWorkedExample) {
    // n = 2, St = 255, Stt = 255^2, A = 2 * 65025 - 65025.
    const std::vector<std::uint8_t> px = {0, 255};
    auto plan = TemplatePlan::from_view(packed_view(px, 2, 1));
    ASSERT_TRUE(plan);
    // The run reads as row 0, column 0, 2 pixels, first pair 0. A pair holds a run's first pixel
    // in its low 16 bits and the next in its high 16 bits, so 0 and 255 pack to 255 << 16.
    EXPECT_EQ(plan->runs, (std::vector<PlanRun>{{0, 0, 2, 0}}));
    EXPECT_EQ(plan->pairs, (std::vector<std::int32_t>{255 << 16}));
    EXPECT_EQ(plan->block_ends, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(plan->n, 2u);
    EXPECT_EQ(plan->sum, 255u);
    EXPECT_EQ(plan->sum_sq, 65025u);
    EXPECT_EQ(plan->var_t, 65025.0);
}

TEST(TemplatePlan, MaskedWorkedExample) {
    // [[10, 20], [30, 40]] with mask [1, 0, 1, 1]: valid 10 | 30, 40. n = 3, St = 80,
    // Stt = 2600, A = 3 * 2600 - 80^2 = 1400.
    const std::vector<std::uint8_t> px = {10, 20, 30, 40};
    const std::vector<std::uint8_t> mask = {1, 0, 1, 1};
    auto plan = TemplatePlan::from_masked(packed_view(px, 2, 2), mask);
    ASSERT_TRUE(plan);
    // The masked-out 20 splits the pixels into two runs: row 0 keeps one pixel at pair 0, and row
    // 1 keeps two starting at pair 1. A run of odd length leaves its last pair with only a low
    // half, as 10 shows.
    EXPECT_EQ(plan->runs, (std::vector<PlanRun>{{0, 0, 1, 0}, {1, 0, 2, 1}}));
    EXPECT_EQ(plan->pairs, (std::vector<std::int32_t>{10, 30 | 40 << 16}));
    EXPECT_EQ(plan->n, 3u);
    EXPECT_EQ(plan->sum, 80u);
    EXPECT_EQ(plan->sum_sq, 2600u);
    EXPECT_EQ(plan->var_t, 1400.0);
}

TEST(TemplatePlan, MaskBytesAndRunsWithGaps) {
    // Any non-zero mask byte is valid; a row may hold several runs.
    const std::vector<std::uint8_t> px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<std::uint8_t> mask = {2, 255, 0, 1, 1, 0, 0, 9, 0, 0};
    auto plan = TemplatePlan::from_masked(packed_view(px, 5, 2), mask);
    ASSERT_TRUE(plan);
    // Row 0's mask 2, 255, 0, 1, 1 gives two-pixel runs at columns 0 and 3, and row 1 keeps only
    // column 2, pixel 8. Each run's first pair index continues from the pairs of the run before
    // it.
    EXPECT_EQ(plan->runs, (std::vector<PlanRun>{{0, 0, 2, 0}, {0, 3, 2, 1}, {1, 2, 1, 2}}));
    EXPECT_EQ(plan->pairs, (std::vector<std::int32_t>{1 | 2 << 16, 4 | 5 << 16, 8}));
    EXPECT_EQ(plan->n, 5u);
}

TEST(TemplatePlan, FullMaskGivesThePlanOfTheView) {
    const std::vector<std::uint8_t> px = {10, 200, 30, 45, 5, 160, 90, 120, 255, 7, 8, 9};
    auto full = TemplatePlan::from_masked(packed_view(px, 4, 3), std::vector<std::uint8_t>(12, 1));
    auto plain = TemplatePlan::from_view(packed_view(px, 4, 3));
    ASSERT_TRUE(full && plain);
    EXPECT_TRUE(same_plan(*full, *plain));
}

TEST(TemplatePlan, RefusedInputs) {
    const std::vector<std::uint8_t> flat(12, 77), px = {1, 2, 3, 4};
    struct Case {
        const char* what;
        Result<TemplatePlan> plan;
        const char* message;
    };
    // A flat view or a single pixel has zero variance. A mask must select some pixel, its selected
    // pixels need enough variance, and its length must equal width*height exactly: a shorter mask
    // is a buffer error, a longer one a dimension error.
    const Case cases[] = {
        {"flat view", TemplatePlan::from_view(packed_view(flat, 4, 3)), "degenerate template: zero variance"},
        {"one pixel", TemplatePlan::from_view(packed_view(flat, 1, 1)), "degenerate template: zero variance"},
        {"no pixels", TemplatePlan::from_view(ImageView{}), "invalid dimensions: width=0 height=0"},
        {"empty mask", TemplatePlan::from_masked(packed_view(px, 2, 2), std::vector<std::uint8_t>(4, 0)),
         "degenerate template: mask has no valid pixels"},
        {"one valid pixel", TemplatePlan::from_masked(packed_view(px, 2, 2), std::vector<std::uint8_t>{0, 0, 1, 0}),
         "degenerate template: template variance too small"},
        {"flat valid pixels", TemplatePlan::from_masked(packed_view(flat, 4, 3), std::vector<std::uint8_t>(12, 1)),
         "degenerate template: template variance too small"},
        {"short mask", TemplatePlan::from_masked(packed_view(px, 2, 2), std::vector<std::uint8_t>(3, 1)),
         "buffer too small: needed=4 got=3"},
        {"long mask", TemplatePlan::from_masked(packed_view(px, 2, 2), std::vector<std::uint8_t>(5, 1)),
         "invalid dimensions: width=2 height=2"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.plan) << c.what;
        EXPECT_EQ(c.plan.error().message(), c.message) << c.what;
    }
    // A masked plan refuses a view 65536 pixels wide even when every pixel is valid, whereas the
    // unmasked view 70000 wide below is accepted.
    const std::vector<std::uint8_t> wide(65536 * 2, 1);
    auto huge = TemplatePlan::from_masked(packed_view(wide, 65536, 2), wide);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "invalid dimensions: width=65536 height=2");
}

TEST(TemplatePlan, LongRowsAreSplitIntoBlocksOfBoundedSums) {
    // 70000 x 2: each row splits into runs of 65536 and 4464 pixels, and no block holds
    // more than 65536 pixels.
    std::vector<std::uint8_t> px(140000);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
    auto plan = TemplatePlan::from_view(packed_view(px, 70000, 2));
    ASSERT_TRUE(plan);
    // The fourth field counts pairs. A run of 65536 pixels uses 32768 pairs and the 4464-pixel
    // remainder uses 2232 more, so row 1 starts at pair 35000 and its remainder at 67768.
    EXPECT_EQ(plan->runs, (std::vector<PlanRun>{{0, 0, 65536, 0}, {0, 65536, 4464, 32768}, {1, 0, 65536, 35000},
                                                {1, 65536, 4464, 67768}}));
    // Each run closes its own block here, and block_ends lists the run count at which each block
    // stops, matching {1} for the single run of the two-pixel plan.
    EXPECT_EQ(plan->block_ends, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(plan->n, 140000u);
}

// Padding bytes, all 1, fill columns 3 to 6 between rows, and the plan must read only the first w
// bytes of each row. The mask is indexed by packed position, nine bytes for 3x3, whatever the
// stride.
TEST(TemplatePlan, PaddedViewGivesThePackedPlan) {
    const std::size_t w = 3, h = 3, stride = 7;
    const std::vector<std::uint8_t> packed = {10, 200, 30, 45, 5, 160, 90, 120, 255};
    std::vector<std::uint8_t> padded((h - 1) * stride + w, 1);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) padded[y * stride + x] = packed[y * w + x];
    const ImageView padded_view = expect_ok(ImageView::create(padded, w, h, stride), "padded view");
    const std::vector<std::uint8_t> mask = {0, 1, 1, 1, 1, 1, 1, 1, 0};
    auto a = TemplatePlan::from_view(packed_view(packed, w, h));
    auto b = TemplatePlan::from_view(padded_view);
    auto ma = TemplatePlan::from_masked(packed_view(packed, w, h), mask);
    auto mb = TemplatePlan::from_masked(padded_view, mask);
    ASSERT_TRUE(a && b && ma && mb);
    EXPECT_TRUE(same_plan(*a, *b));
    EXPECT_TRUE(same_plan(*ma, *mb));
}

}  // namespace
}  // namespace quillet
