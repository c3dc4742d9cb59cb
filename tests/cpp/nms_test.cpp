#include "core/candidate/nms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace quillet {
namespace {

TEST(Nms, EmptyInputGivesEmptyResult) {
    std::vector<Peak> peaks;
    EXPECT_TRUE(nms_2d(peaks, 3).empty());
}

TEST(Nms, SinglePeakSurvives) {
    std::vector<Peak> peaks = {{4, 5, 1, 0.3f}};
    EXPECT_EQ(nms_2d(peaks, 3), peaks);
}

TEST(Nms, RadiusZeroKeepsSortedInputWithDuplicates) {
    std::vector<Peak> peaks = {{1, 1, 0, 0.2f}, {1, 1, 0, 0.8f}, {1, 1, 0, 0.2f}};
    const std::vector<Peak> sorted = {{1, 1, 0, 0.8f}, {1, 1, 0, 0.2f}, {1, 1, 0, 0.2f}};
    EXPECT_EQ(nms_2d(peaks, 0), sorted);
    EXPECT_EQ(peaks, sorted);
}

TEST(Nms, SuppressionWindowIncludesItsBorder) {
    // A better peak at (10, 10) and a weaker one at the given offset.
    struct Case {
        std::size_t radius;
        std::uint32_t x, y;
        bool survives;
    };
    const Case cases[] = {
        {1, 11, 11, false},  // diagonal neighbour
        {1, 9, 9, false},    // diagonal neighbour on the other side (unsigned difference)
        {1, 12, 10, true},   // two columns away
        {3, 13, 10, false},  // exactly radius columns away
        {3, 10, 7, false},   // exactly radius rows away
        {3, 14, 10, true},   // radius + 1 columns away
        {3, 10, 6, true},    // radius + 1 rows away
        {3, 13, 14, true},   // Chebyshev distance is the larger of the two
    };
    for (const Case& c : cases) {
        const Peak better{10, 10, 0, 0.9f};
        const Peak weaker{c.x, c.y, 0, 0.5f};
        std::vector<Peak> peaks = {weaker, better};
        const auto expected = c.survives ? std::vector<Peak>{better, weaker} : std::vector<Peak>{better};
        EXPECT_EQ(nms_2d(peaks, c.radius), expected) << "radius=" << c.radius << " at (" << c.x << ", " << c.y << ")";
    }
}

TEST(Nms, DiscardedPeaksDoNotSuppress) {
    std::vector<Peak> peaks = {{8, 0, 0, 0.7f}, {4, 0, 0, 0.8f}, {0, 0, 0, 0.9f}};
    EXPECT_EQ(nms_2d(peaks, 5), (std::vector<Peak>{{0, 0, 0, 0.9f}, {8, 0, 0, 0.7f}}));
}

TEST(Nms, AngleIndexPlaysNoPartWithoutAGrid) {
    std::vector<Peak> peaks = {{3, 3, 7, 0.4f}, {3, 3, 2, 0.6f}};
    EXPECT_EQ(nms_2d(peaks, 1), (std::vector<Peak>{{3, 3, 2, 0.6f}}));
}

TEST(Nms, OnAGridOnlyNeighbouringAnglesSuppress) {
    // 36 angles, neighbourhood of one step: index 35 neighbours 0 across the wrap; 2 and 7 are
    // other hypotheses at the same place.
    std::vector<Peak> peaks = {{3, 3, 0, 0.9f}, {3, 3, 35, 0.8f}, {4, 3, 1, 0.7f}, {3, 3, 2, 0.6f}, {3, 4, 7, 0.5f}};
    EXPECT_EQ(nms_2d(peaks, 2, AngleNeighbourhood{36, 1}), (std::vector<Peak>{{3, 3, 0, 0.9f}, {3, 3, 2, 0.6f}, {3, 4, 7, 0.5f}}));
}

TEST(Nms, EqualScoresPreferSmallerYThenSmallerX) {
    std::vector<Peak> by_y = {{4, 6, 0, 0.5f}, {5, 5, 0, 0.5f}};
    EXPECT_EQ(nms_2d(by_y, 2), (std::vector<Peak>{{5, 5, 0, 0.5f}}));
    std::vector<Peak> by_x = {{6, 5, 0, 0.5f}, {5, 5, 0, 0.5f}};
    EXPECT_EQ(nms_2d(by_x, 2), (std::vector<Peak>{{5, 5, 0, 0.5f}}));
}

TEST(Nms, InputComesBackSortedBestFirst) {
    std::vector<Peak> peaks = {{0, 0, 0, 0.1f}, {1, 0, 0, 0.3f}, {2, 0, 0, 0.2f}};
    nms_2d(peaks, 10);
    EXPECT_EQ(peaks, (std::vector<Peak>{{1, 0, 0, 0.3f}, {2, 0, 0, 0.2f}, {0, 0, 0, 0.1f}}));
}

TEST(Nms, LimitGivesTheFirstSurvivors) {
    const std::vector<Peak> peaks = {{0, 0, 0, 0.9f}, {1, 0, 0, 0.8f}, {9, 0, 0, 0.7f}, {20, 0, 0, 0.6f}, {30, 0, 0, 0.5f}};
    for (std::size_t radius : {0, 2})
        for (std::size_t limit = 0; limit <= 5; ++limit) {
            auto copy = peaks, limited = peaks;
            auto full = nms_2d(copy, radius);
            full.resize(std::min(limit, full.size()));
            EXPECT_EQ(nms_2d(limited, radius, {}, limit), full) << "radius=" << radius << " limit=" << limit;
        }
}

// Suppression against its definition, checked against every earlier survivor: random peaks
// on small fields, so that many lie within the radius of each other and of the cells' borders,
// with and without angles, for radii from 1 to wider than the field.
TEST(Nms, AgreesWithComparingEverySurvivor) {
    std::mt19937 rng(5);
    auto reference = [](std::vector<Peak> peaks, std::size_t radius, AngleNeighbourhood angles) {
        std::stable_sort(peaks.begin(), peaks.end(), ranks_before);
        std::vector<Peak> kept;
        for (const Peak& p : peaks) {
            const bool near_one = std::ranges::any_of(kept, [&](const Peak& s) {
                const std::size_t dx = p.x > s.x ? p.x - s.x : s.x - p.x, dy = p.y > s.y ? p.y - s.y : s.y - p.y;
                const std::size_t da = p.pose > s.pose ? p.pose - s.pose : s.pose - p.pose;
                return std::max(dx, dy) <= radius && (angles.count == 0 || std::min(da, angles.count - da) <= angles.radius);
            });
            if (!near_one) kept.push_back(p);
        }
        return kept;
    };
    for (std::size_t radius : {1, 2, 3, 7, 100}) {
        for (const AngleNeighbourhood angles : {AngleNeighbourhood{}, AngleNeighbourhood{12, 1}}) {
            std::vector<Peak> peaks;
            for (int i = 0; i < 400; ++i)
                peaks.push_back(Peak{static_cast<std::uint32_t>(rng() % 40), static_cast<std::uint32_t>(rng() % 30),
                                     static_cast<std::uint32_t>(rng() % 12), static_cast<float>(rng() % 1000) / 1000.0f});
            auto copy = peaks;
            EXPECT_EQ(nms_2d(copy, radius, angles), reference(peaks, radius, angles)) << "radius=" << radius << " angles=" << angles.count;
        }
    }
}

}  // namespace
}  // namespace quillet
