#include <gtest/gtest.h>

#include <cmath>

#include "core/bank/pose_grid.hpp"
#include "core/search/matcher.hpp"
#include "core/template/scale.hpp"
#include "support/scenes.hpp"

namespace quillet {
namespace {

using scenes::Gray;

std::vector<float> axis_scales(const ScaleAxis& axis) {
    std::vector<float> out;
    for (std::size_t j = 0; j < axis.count; ++j) out.push_back(axis.at(j));
    return out;
}

// Worked by hand for lo = 0.8, hi = 1.25, step = 0.1: level 0's ratio is 1.1 and its grid
// reaches a step past the range, [0.727, 1.375], so 1.1^-3 to 1.1^3; level 1's ratio is
// 1.1^2 = 1.21 and its grid 0.4 of a step past, 1.21^0.4 = 1.079: [0.741, 1.349], so 1.21^-1
// to 1.21; level 2's 1.21^2, reaching 1.4641^0.4 = 1.165 past: [0.687, 1.456], so only 1
// (1.4641 and its inverse lie beyond). Scale 1 is exactly 1 on every level.
TEST(ScaleRange, LevelAxesAreAnchoredAtOneAndSquareTheirRatio) {
    const ScaleRange range{0.8f, 1.25f, 0.1f};
    const std::vector<std::vector<double>> expected = {
        {std::pow(1.1, -3), std::pow(1.1, -2), 1 / 1.1, 1.0, 1.1, 1.21, std::pow(1.1, 3)},
        {1 / 1.21, 1.0, 1.21},
        {1.0},
    };
    for (std::size_t level = 0; level < expected.size(); ++level) {
        const std::vector<float> got = axis_scales(range.level_axis(level));
        ASSERT_EQ(got.size(), expected[level].size()) << "level " << level;
        for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], expected[level][j], 1e-5) << level << " " << j;
        EXPECT_EQ(got[range.level_axis(level).nearest(1.0f)], 1.0f) << "level " << level;
    }
    EXPECT_EQ(axis_scales(ScaleRange{}.level_axis(0)), std::vector<float>{1.0f});
}

// Triangle weights a whole number of pixels wide, normalised, reproduce a linear ramp, enlarging
// (linear interpolation) or shrinking by 1/2 and 1/4: output pixel x holds the ramp at
// (x - c) / s + c. At scale 1 every pixel is its own source.
TEST(ScaleTemplate, KeepsRampsAndIsTheIdentityAtOne) {
    const std::size_t w = 21, h = 9;
    const Gray ramp = scenes::drawn(w, h, [](std::size_t x, std::size_t) { return 40 + 8 * x; });
    const RotatedImage same = scale_u8_masked(ramp.view(), {}, 1.0f);
    EXPECT_EQ(same.image.data(), ramp.pixels);
    EXPECT_EQ(same.mask, std::vector<std::uint8_t>(w * h, 1));
    for (const float s : {2.0f, 1.3f, 0.5f, 0.25f}) {
        const RotatedImage scaled = scale_u8_masked(ramp.view(), {}, s);
        std::size_t valid = 0;
        for (std::size_t x = 0; x < w; ++x) {
            if (!scaled.mask[4 * w + x]) continue;
            ++valid;
            const double u = (static_cast<double>(x) - 10.0) / s + 10.0;
            EXPECT_NEAR(scaled.image.data()[4 * w + x], 40 + 8 * u, 0.5 + 1e-3) << "scale " << s << " x " << x;
        }
        EXPECT_GE(valid, s < 1.0f ? 3u : 11u) << "scale " << s;
    }
}

// A copy made by the template resampler at a grid scale of level 0 scores exactly 1, found
// where its centre is and within 1% of that scale (the fit between the neighbouring scales,
// whose scores fall unevenly, moves it a little); so does the template itself, at scale 1.
TEST(ScaledSearch, CopiesAtGridScalesScoreExactlyOne) {
    const std::size_t side = 40, pad = 8, canvas = side + 2 * pad;
    const Gray part = scenes::textured(side, side, 5, 2);
    std::vector<std::uint8_t> pixels(canvas * canvas, 0), counted(canvas * canvas, 0);
    for (std::size_t y = 0; y < side; ++y)
        for (std::size_t x = 0; x < side; ++x) {
            pixels[(y + pad) * canvas + x + pad] = part.pixels[y * side + x];
            counted[(y + pad) * canvas + x + pad] = 1;
        }
    const Template tpl = expect_ok(Template::create_masked(pixels, counted, canvas, canvas), "template");
    const ScaleRange range{0.8f, 1.25f, 1.0f / 28.0f};
    auto compiled = std::make_shared<const CompiledTemplate>(expect_ok(CompiledTemplate::compile_rotated(tpl, {}, range), "compile"));
    MatchConfig config;
    config.rotation = RotationMode::Enabled;
    config.angle_range = AngleRange{0.0f, 0.0f};
    const Matcher matcher(compiled, config);
    const ScaleAxis axis = range.level_axis(0);
    for (const std::size_t j : {axis.nearest(1.0f), axis.nearest(0.85f), axis.nearest(1.2f)}) {
        const float s = axis.at(j);
        const RotatedImage copy = scale_u8_masked(tpl.view(), tpl.mask(), s);
        Gray scene = scenes::textured(160, 120, 9, 2);
        const std::size_t at_x = 57, at_y = 31;
        for (std::size_t y = 0; y < canvas; ++y)
            for (std::size_t x = 0; x < canvas; ++x)
                if (copy.mask[y * canvas + x]) scene.at(at_x + x, at_y + y) = copy.image.data()[y * canvas + x];
        const Match m = expect_ok(matcher.match_image(scene.view()), "match");
        EXPECT_EQ(m.score, 1.0f) << "scale " << s;
        EXPECT_NEAR(m.x, at_x, 0.5) << "scale " << s;
        EXPECT_NEAR(m.y, at_y, 0.5) << "scale " << s;
        EXPECT_NEAR(m.scale, s, 0.01f * s) << "scale " << s;
    }
}

}  // namespace
}  // namespace quillet
