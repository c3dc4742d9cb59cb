#include "core/template/phase_margin.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/scenes.hpp"

namespace quillet {
namespace {

using scenes::drawn;
using scenes::Gray;

struct MarginCase {
    std::string name;
    Gray tpl;
    std::size_t levels;
    std::vector<float> expected;
};

// Worked by hand:
// - a linear ramp's block means are a ramp at every offset: ZNCC 1, margin 0;
// - stripes 4 pixels wide: at offset 1, 2-pixel blocks read 0, 1/2, 1, 1/2, ... against
//   0, 0, 1, 1, ... aligned (or 0, 1, 1, 0, ... one block on), ZNCC 1/sqrt(2) either way;
// - 1-pixel stripes average to flat 2-pixel blocks at every offset: nothing to compare,
//   margin 1;
// - a level with fewer than two blocks a side, here level 2 of a 6-pixel-high template,
//   cannot be compared: margin 1.
TEST(PhaseMargins, MatchHandWorkedValues) {
    const float stripes_margin = 1.0f - 1.0f / std::sqrt(2.0f);
    const std::vector<MarginCase> cases = {
        {"ramp", drawn(16, 16, [](std::size_t x, std::size_t y) { return 10 * x + 3 * y; }), 3, {0.0f, 0.0f, 0.0f}},
        {"4-pixel stripes", drawn(18, 8, [](std::size_t x, std::size_t) { return x % 8 < 4 ? 0 : 255; }), 2,
         {0.0f, stripes_margin}},
        {"4-pixel stripes, 299 blocks wide: the middle 64 compared",
         drawn(600, 8, [](std::size_t x, std::size_t) { return x % 8 < 4 ? 0 : 255; }), 2, {0.0f, stripes_margin}},
        {"1-pixel stripes", drawn(16, 16, [](std::size_t x, std::size_t) { return x % 2 ? 200 : 20; }), 2,
         {0.0f, 1.0f}},
        {"level too small", drawn(16, 6, [](std::size_t x, std::size_t y) { return 10 * x + 3 * y; }), 3,
         {0.0f, 0.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        const std::vector<float> margins = phase_margins(c.tpl.view(), c.levels);
        ASSERT_EQ(margins.size(), c.expected.size()) << c.name;
        for (std::size_t l = 0; l < margins.size(); ++l) EXPECT_NEAR(margins[l], c.expected[l], 1e-6) << c.name << " level " << l;
    }
}

// Fine texture loses more of its score to a bad offset than smooth texture, level by level.
TEST(PhaseMargins, GrowWithFinerTexture) {
    const auto smooth = phase_margins(scenes::textured(64, 64, 3, 6).view(), 4);
    const auto fine = phase_margins(scenes::textured(64, 64, 3, 0).view(), 4);
    for (std::size_t l = 1; l < 4; ++l) EXPECT_LT(smooth[l], fine[l]) << "level " << l;
    EXPECT_LT(smooth[1], 0.1f);
}

// Only blocks whose pixels all count compare: a ramp beside 4-pixel stripes has margin 0 at
// level 1 once the stripes do not count (the ramp's own blocks agree at every offset), and
// more when they do.
TEST(PhaseMargins, CountOnlyWhollyCountedBlocks) {
    const Gray tpl = drawn(32, 16, [](std::size_t x, std::size_t y) { return x < 16 ? 10 * x + 3 * y : x % 8 < 4 ? 0 : 255; });
    std::vector<std::uint8_t> ramp(32 * 16, 0);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = i % 32 < 16;
    EXPECT_GT(phase_margins(tpl.view(), 2)[1], 0.1f);
    EXPECT_NEAR(phase_margins(tpl.view(), 2, ramp)[1], 0.0f, 1e-6);
    EXPECT_EQ(phase_margins(tpl.view(), 3, std::vector<std::uint8_t>(32 * 16, 1)), phase_margins(tpl.view(), 3));
}

}  // namespace
}  // namespace quillet
