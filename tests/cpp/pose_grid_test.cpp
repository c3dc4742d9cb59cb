/*
 * Checks PoseGrid, which lays out angles from start in steps of step_deg up to but not including
 * end. It also checks wrap_deg, which maps angles into [-180, 180); indices_within, which picks
 * the grid indices within a half range of a centre, across the seam; the holds and clamp methods
 * of AngleRange on an arc; and level_step_deg, which gives each pyramid level its angle step. Most
 * cases are worked by hand, and one compares indices_within with a brute-force test of every
 * index.
 */
#include "core/bank/pose_grid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace quillet {
namespace {

// Spans one full turn, -180 to 180, at the given step.
PoseGrid grid_of(float step) {
    auto grid = PoseGrid::create(-180.0f, 180.0f, step);
    EXPECT_TRUE(grid.has_value());
    return *grid;
}

// Expects creation to fail with InvalidAngleGrid and returns that error's reason text, so callers
// compare against the exact wording.
std::string_view grid_error(float start, float end, float step) {
    auto grid = PoseGrid::create(start, end, step);
    EXPECT_FALSE(grid.has_value());
    if (grid) return "";
    EXPECT_TRUE(grid.error().is<err::InvalidAngleGrid>());
    return grid.error().as<err::InvalidAngleGrid>().reason;
}

// The end is excluded: 360 / 10 gives 36 angles, with -180 at index 0, 0 at index 18 and 170 last,
// never 180 itself. Every pose from iter carries its own index and a scale of 1.
TEST(PoseGrid, TenDegreeGridCoversTheCircle) {
    PoseGrid grid = grid_of(10.0f);
    EXPECT_EQ(grid.count, 36u);
    EXPECT_EQ(grid.angle_at(0), -180.0f);
    EXPECT_EQ(grid.angle_at(18), 0.0f);
    EXPECT_EQ(grid.angle_at(35), 170.0f);
    auto poses = grid.iter();
    ASSERT_EQ(poses.size(), 36u);
    for (std::size_t i = 0; i < poses.size(); ++i) {
        EXPECT_EQ(poses[i].index, i);
        EXPECT_EQ(poses[i].angle_deg, -180.0f + 10.0f * static_cast<float>(i));
        EXPECT_EQ(poses[i].scale, 1.0f);
    }
}

// 360 / 7 is about 51.4, rounded up to 52 angles. The last is -180 + 51 * 7 = 177, leaving a
// 3-degree gap to the seam rather than a full step of 7.
TEST(PoseGrid, UnevenStepLeavesAGapBeforeTheSeam) {
    PoseGrid grid = grid_of(7.0f);
    EXPECT_EQ(grid.count, 52u);
    EXPECT_EQ(grid.angle_at(51), 177.0f);
}

// A step that passes the end after the first sample still keeps that first sample, -180.
TEST(PoseGrid, StepOfAFullTurnOrMoreGivesOneAngle) {
    for (float step : {360.0f, 400.0f}) {
        PoseGrid grid = grid_of(step);
        EXPECT_EQ(grid.count, 1u) << step;
        EXPECT_EQ(grid.angle_at(0), -180.0f) << step;
    }
}

TEST(PoseGrid, DefaultLevelStepsGiveTheExpectedCounts) {
    // Steps 0.5 ... 10 of a six-level template: 720, 576, 288, 144, 72 and 36 angles.
    const std::pair<float, std::size_t> cases[] = {{0.5f, 720}, {0.625f, 576}, {1.25f, 288}, {2.5f, 144}, {5.0f, 72}, {10.0f, 36}};
    for (auto [step, count] : cases) EXPECT_EQ(grid_of(step).count, count) << step;
}

// Zero and negative steps are refused by sign, NaN and infinity as non-finite, and an end below
// the start because no angle falls in the range.
TEST(PoseGrid, RefusesBadParameters) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(grid_error(-180, 180, 0.0f), "step_deg must be > 0");
    EXPECT_EQ(grid_error(-180, 180, -1.0f), "step_deg must be > 0");
    EXPECT_EQ(grid_error(-180, 180, nan), "non-finite angle grid parameters");
    EXPECT_EQ(grid_error(-180, 180, inf), "non-finite angle grid parameters");
    EXPECT_EQ(grid_error(180, -180, 10.0f), "angle grid produced no samples");
}

TEST(PoseGrid, RefusesNonFiniteBoundsInsteadOfCountingForever) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(grid_error(nan, 180, 10.0f), "non-finite angle grid parameters");
    EXPECT_EQ(grid_error(-180, nan, 10.0f), "non-finite angle grid parameters");
    EXPECT_EQ(grid_error(-180, inf, 10.0f), "non-finite angle grid parameters");
}

// The limit is 360000 angles, so 0.001 degrees over a full turn fits exactly and 0.00099 does not.
// grid_exceeds_max_angles gives the same verdict without building a grid.
TEST(PoseGrid, RefusesAbsurdlyFineSteps) {
    EXPECT_EQ(grid_error(-180, 180, 1e-6f), "too many angles (at most 360000)");
    // A subnormal step would otherwise never finish counting.
    EXPECT_EQ(grid_error(-180, 180, std::numeric_limits<float>::denorm_min()), "too many angles (at most 360000)");
    EXPECT_EQ(grid_of(0.001f).count, 360000u);
    EXPECT_FALSE(grid_exceeds_max_angles(-180, 180, 0.001f));
    EXPECT_TRUE(grid_exceeds_max_angles(-180, 180, 0.00099f));
}

// The circle is half-open: 180 and 540 land on -180 while -180 stays, 359.5 becomes -0.5, and -190
// becomes 170. NaN comes back as NaN.
TEST(WrapDeg, MapsIntoTheHalfOpenCircle) {
    const std::pair<float, float> cases[] = {
        {540.0f, -180.0f}, {-540.0f, -180.0f}, {359.5f, -0.5f}, {180.0f, -180.0f},
        {190.0f, -170.0f}, {-190.0f, 170.0f},  {-180.0f, -180.0f}, {0.0f, 0.0f},
    };
    for (auto [in, out] : cases) EXPECT_EQ(wrap_deg(in), out) << in;
    EXPECT_TRUE(std::isnan(wrap_deg(std::numeric_limits<float>::quiet_NaN())));
}

// The test is inclusive and wraps. Around -180 with half range 10, index 1 (-170) counts, and so
// does index 35 (170, which is 350 degrees away, or -10 after wrapping). Around 175, only 170 and
// -180 lie within 10, while 160 is 15 away.
TEST(IndicesWithin, CrossesTheSeam) {
    PoseGrid grid = grid_of(10.0f);
    EXPECT_EQ(grid.indices_within(-180.0f, 10.0f), (std::vector<std::size_t>{0, 1, 35}));
    EXPECT_EQ(grid.indices_within(175.0f, 10.0f), (std::vector<std::size_t>{0, 35}));
}

// A zero half range keeps only an exact grid angle: 30 gives index 21, 180 gives index 0 as -180,
// and 35 gives nothing. A half range of 180 covers the whole circle. A negative or NaN half range,
// or a NaN centre, gives no indices.
TEST(IndicesWithin, HalfRangeEdges) {
    PoseGrid grid = grid_of(10.0f);
    EXPECT_EQ(grid.indices_within(30.0f, 0.0f), (std::vector<std::size_t>{21}));
    EXPECT_EQ(grid.indices_within(180.0f, 0.0f), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(grid.indices_within(35.0f, 0.0f).empty());
    EXPECT_EQ(grid.indices_within(35.0f, 180.0f).size(), 36u);
    EXPECT_TRUE(grid.indices_within(30.0f, -1.0f).empty());
    EXPECT_TRUE(grid.indices_within(30.0f, std::numeric_limits<float>::quiet_NaN()).empty());
    EXPECT_TRUE(grid.indices_within(std::numeric_limits<float>::quiet_NaN(), 10.0f).empty());
}

// Every index of the grid tested against the definition, for grids that start anywhere, span
// less or more than a turn, and centres and half ranges of every kind.
TEST(IndicesWithin, AgreesWithTestingEveryIndex) {
    // A fixed seed keeps the 4000 trials repeatable. The trial number picks each step in turn,
    // starts every third grid at -180, makes every fourth grid longer than two turns, puts every
    // fifth centre exactly on a grid angle, gives every seventh trial a zero half range, and
    // pushes every eleventh half range past 150.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> angle(-720.0f, 720.0f), unit(0.0f, 1.0f);
    const float steps[] = {0.01f, 0.3f, 1.25f, 7.0f, 45.0f, 200.0f};
    for (int trial = 0; trial < 4000; ++trial) {
        const float step = steps[trial % 6], start = trial % 3 == 0 ? -180.0f : angle(rng);
        const float end = start + (trial % 4 == 0 ? 900.0f : 360.0f * unit(rng) + step);
        const PoseGrid grid = expect_ok(PoseGrid::create(start, end, step), "grid");
        const float center = trial % 5 == 0 ? grid.angle_at(trial % grid.count) : angle(rng);
        const float half = trial % 7 == 0 ? 0.0f : step * 4.0f * unit(rng) + (trial % 11 == 0 ? 150.0f : 0.0f);
        // The reference list holds every index whose wrapped distance from the centre is at most
        // half, in ascending index order, which is the order indices_within must return.
        std::vector<std::size_t> want;
        for (std::size_t i = 0; i < grid.count; ++i)
            if (std::fabs(wrap_deg(grid.angle_at(i) - center)) <= half) want.push_back(i);
        ASSERT_EQ(grid.indices_within(center, half), want) << "start " << start << " step " << step << " count " << grid.count
                                                          << " center " << center << " half " << half;
    }
}

// Arcs worked out by hand: -15 to 15, one crossing 180 (170 to 190), and the whole circle.
TEST(AngleRange, HoldsAndClampsOnItsArc) {
    // AngleRange takes a start and a span, so narrow covers -15 to 15, seam covers 170 to 190
    // across the seam, and the default covers the whole circle. Clamping goes to the nearer end
    // around the circle: 170 is 155 from 15 but 175 from -15, so it clamps to 15, and -160 clamps
    // to 190, written -170. A slack of 1.25 lets 16 hold against the end at 15.
    const AngleRange narrow{-15.0f, 30.0f}, seam{170.0f, 20.0f}, whole{};
    struct Case {
        const AngleRange& arc;
        float deg, slack;
        bool holds;
        float clamped;
    };
    const Case cases[] = {
        {narrow, 0.0f, 0.0f, true, 0.0f},       {narrow, 15.0f, 0.0f, true, 15.0f},
        {narrow, 16.0f, 0.0f, false, 15.0f},    {narrow, 16.0f, 1.25f, true, 15.0f},
        {narrow, -40.0f, 0.0f, false, -15.0f},  {narrow, 170.0f, 0.0f, false, 15.0f},
        {narrow, -170.0f, 0.0f, false, -15.0f}, {seam, -180.0f, 0.0f, true, -180.0f},
        {seam, -175.0f, 0.0f, true, -175.0f},   {seam, 175.0f, 0.0f, true, 175.0f},
        {seam, -160.0f, 0.0f, false, -170.0f},  {seam, 160.0f, 0.0f, false, 170.0f},
        {whole, 123.0f, 0.0f, true, 123.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.arc.holds(c.deg, c.slack), c.holds) << c.deg;
        EXPECT_EQ(c.arc.clamp(c.deg), c.clamped) << c.deg;
    }
}

// Level 5, the coarsest of six, uses the base step of 10. Each finer level halves it, giving 5,
// 2.5, 1.25 and 0.625, then level 0 would reach 0.3125 and stops at the floor of 0.5. With a floor
// of 2, levels 2 to 0 all sit at 2.
TEST(LevelStep, HalvesTowardsLevelZeroDownToTheFloor) {
    const float with_half_floor[] = {0.5f, 0.625f, 1.25f, 2.5f, 5.0f, 10.0f};
    const float with_floor_two[] = {2.0f, 2.0f, 2.0f, 2.5f, 5.0f, 10.0f};
    for (std::size_t level = 0; level < 6; ++level) {
        EXPECT_EQ(level_step_deg(10.0f, 0.5f, 6, level), with_half_floor[level]) << level;
        EXPECT_EQ(level_step_deg(10.0f, 2.0f, 6, level), with_floor_two[level]) << level;
    }
}

// With 100 levels, level 0 lies 99 halvings below the top, but the divisor stops at 2^64, so with
// a floor of 0 the step is 10 / 2^64.
TEST(LevelStep, VeryDeepLevelsStopHalvingAtTwoToTheSixtyFour) {
    EXPECT_EQ(level_step_deg(10.0f, 0.0f, 100, 0), 10.0f / 18446744073709551616.0f);
    // A NaN floor gives way to the halved step.
    EXPECT_EQ(level_step_deg(10.0f, std::numeric_limits<float>::quiet_NaN(), 3, 0), 2.5f);
}

}  // namespace
}  // namespace quillet
