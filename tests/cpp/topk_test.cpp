/*
 * Tests TopK, the bounded collector of best peaks, and peak_cmp_desc, the ordering it ranks by.
 * top_of pushes peaks into a TopK of capacity k, takes them out unsorted, and uses best_of to
 * order the best k best-first. The cases pin down several behaviours: capacity 0 and 1, the
 * tie-break by y then x then pose, and a total order over float scores including NaN and signed
 * zero. They also check independence from push order and compare against a full sort of many
 * random pushes.
 */
#include "core/candidate/topk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quillet {
namespace {

// into_unsorted consumes top, which is why it is moved. best_of then restores the best-first order
// that the buffer does not keep.
std::vector<Peak> top_of(std::size_t k, const std::vector<Peak>& pushes) {
    TopK top(k);
    for (const Peak& p : pushes) top.push(p);
    return best_of(std::move(top).into_unsorted(), k, Order::BestFirst);
}

TEST(TopK, ZeroCapacityIgnoresEveryPush) {
    EXPECT_TRUE(top_of(0, {{1, 1, 0, 0.5f}, {2, 2, 0, 0.9f}}).empty());
}

TEST(TopK, CapacityOneKeepsTheBest) {
    auto out = top_of(1, {{1, 1, 0, 0.5f}, {2, 2, 0, 0.9f}, {3, 3, 0, 0.7f}});
    EXPECT_EQ(out, (std::vector<Peak>{{2, 2, 0, 0.9f}}));
}

TEST(TopK, KeepsBestKSortedBestFirst) {
    auto out = top_of(2, {{1, 1, 0, 0.5f}, {2, 2, 0, 0.9f}, {3, 3, 0, 0.7f}});
    EXPECT_EQ(out, (std::vector<Peak>{{2, 2, 0, 0.9f}, {3, 3, 0, 0.7f}}));
}

TEST(TopK, FewerPushesThanCapacityKeepsAll) {
    auto out = top_of(5, {{1, 1, 0, 0.5f}, {2, 2, 0, 0.9f}});
    EXPECT_EQ(out, (std::vector<Peak>{{2, 2, 0, 0.9f}, {1, 1, 0, 0.5f}}));
}

// A full collection holding one better peak and `worst`; the newcomer ties the worst score.
TEST(TopK, TieWithWorstIsBrokenByYThenXThenAngle) {
    // best outranks every newcomer, so each case only decides whether the newcomer or worst gets
    // the second slot.
    const Peak best{0, 0, 0, 1.0f};
    const Peak worst{5, 5, 5, 0.5f};
    struct Case {
        Peak newcomer;
        bool replaces;
    };
    const Case cases[] = {
        {{9, 4, 9, 0.5f}, true},   // smaller y wins regardless of x and angle
        {{0, 6, 0, 0.5f}, false},  // larger y loses
        {{4, 5, 9, 0.5f}, true},   // same y, smaller x
        {{6, 5, 0, 0.5f}, false},  // same y, larger x
        {{5, 5, 4, 0.5f}, true},   // same position, smaller angle index
        {{5, 5, 6, 0.5f}, false},  // same position, larger angle index
        {{5, 5, 5, 0.5f}, false},  // identical peak is dropped
    };
    for (const Case& c : cases) {
        auto out = top_of(2, {best, worst, c.newcomer});
        const Peak expected_second = c.replaces ? c.newcomer : worst;
        EXPECT_EQ(out, (std::vector<Peak>{best, expected_second}))
            << "newcomer x=" << c.newcomer.x << " y=" << c.newcomer.y << " angle=" << c.newcomer.pose;
    }
}

// Duplicates are not merged: the same peak pushed twice fills two slots.
TEST(TopK, IdenticalPeaksOccupyTwoSlots) {
    const Peak p{1, 2, 3, 0.25f};
    EXPECT_EQ(top_of(3, {p, p}), (std::vector<Peak>{p, p}));
}

TEST(PeakCmpDesc, ScoresFollowTotalOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    const float pos_nan = std::bit_cast<float>(std::uint32_t{0x7fc00000});
    const float neg_nan = std::bit_cast<float>(std::uint32_t{0xffc00000});
    // Best first: +NaN, +inf, 1, +0, -0, -1, -inf, -NaN.
    const float ranked[] = {pos_nan, inf, 1.0f, 0.0f, -0.0f, -1.0f, -inf, neg_nan};
    // peak_cmp_desc returns less when a ranks before b. Since a lower index in ranked means
    // better, i <=> j is the expected result for every pair, including i == j.
    for (std::size_t i = 0; i < std::size(ranked); ++i) {
        for (std::size_t j = 0; j < std::size(ranked); ++j) {
            const Peak a{0, 0, 0, ranked[i]}, b{0, 0, 0, ranked[j]};
            EXPECT_EQ(peak_cmp_desc(a, b), i <=> j) << "i=" << i << " j=" << j;
        }
    }
}

TEST(PeakCmpDesc, PositiveZeroOutranksNegativeZeroInTopK) {
    // -0 is pushed first and +0 second, so with capacity 1, +0 must displace it even though the
    // two compare equal as plain floats.
    auto out = top_of(1, {{0, 0, 0, -0.0f}, {9, 9, 0, 0.0f}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(std::signbit(out[0].score));
}

TEST(PeakCmpDesc, EqualOnlyForIdenticalPeaks) {
    const Peak p{1, 2, 3, 0.5f};
    EXPECT_EQ(peak_cmp_desc(p, p), std::strong_ordering::equal);
    // Score and position are equal here, so pose decides, and the smaller pose ranks first.
    EXPECT_EQ(peak_cmp_desc(p, Peak{1, 2, 4, 0.5f}), std::strong_ordering::less);
    EXPECT_EQ(peak_cmp_desc(p, Peak{1, 2, 2, 0.5f}), std::strong_ordering::greater);
}

TEST(TopK, ResultDoesNotDependOnPushOrder) {
    std::vector<Peak> peaks = {
        {0, 0, 0, 0.5f}, {1, 0, 0, 0.5f}, {0, 1, 0, 0.5f}, {0, 0, 1, 0.5f},
        {3, 3, 0, 0.9f}, {2, 2, 2, -1.0f}, {4, 1, 0, 0.75f},
    };
    // Four peaks tie at 0.5 for the last two slots. Ordering by y, then x, then pose keeps (0,0,0)
    // and (0,0,1) ahead of (1,0,0) and (0,1,0).
    const auto reference = top_of(4, peaks);
    ASSERT_EQ(reference.size(), 4u);
    EXPECT_EQ(reference[0], (Peak{3, 3, 0, 0.9f}));
    EXPECT_EQ(reference[1], (Peak{4, 1, 0, 0.75f}));
    EXPECT_EQ(reference[2], (Peak{0, 0, 0, 0.5f}));
    EXPECT_EQ(reference[3], (Peak{0, 0, 1, 0.5f}));
    // Starting from the sorted order lets next_permutation visit all 5040 orders of the seven
    // distinct peaks.
    std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) {
        return std::tie(a.x, a.y, a.pose) < std::tie(b.x, b.y, b.pose);
    });
    do {
        EXPECT_EQ(top_of(4, peaks), reference);
    } while (std::next_permutation(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) {
        return std::tie(a.x, a.y, a.pose) < std::tie(b.x, b.y, b.pose);
    }));
}

// Many pushes against small and large k: the kept peaks are the first k of all of them sorted,
// whatever the buffer's compactions did, and the floor never rises above the k-th best.
TEST(TopK, ManyPushesKeepTheBestK) {
    std::vector<Peak> pushes;
    std::uint32_t s = 7;
    for (std::size_t i = 0; i < 2000; ++i) {
        s = s * 1664525u + 1013904223u;
        // i % 37 and i / 37 make every (x, y) distinct. The score is the top 12 bits of the state
        // divided by 4096, so 2000 pushes share only 4096 values in [0, 1).
        pushes.push_back(Peak{static_cast<std::uint32_t>(i % 37), static_cast<std::uint32_t>(i / 37), s % 5,
                              static_cast<float>(s >> 20) / 4096.0f});  // many ties
    }
    std::vector<Peak> sorted = pushes;
    std::sort(sorted.begin(), sorted.end(), ranks_before);
    // The k values cover 1, small values, the push count and just below it, and 5000, where every
    // peak is kept.
    for (std::size_t k : {1u, 3u, 27u, 500u, 1999u, 2000u, 5000u}) {
        TopK top(k);
        for (const Peak& p : pushes) {
            top.push(p);
            // std::min clamps k to the push count, so for k = 5000 the bound is the lowest of all
            // 2000 scores.
            if (std::isfinite(top.floor())) EXPECT_LE(top.floor(), sorted[std::min(k, sorted.size()) - 1].score) << k;
        }
        const std::vector<Peak> expected(sorted.begin(), sorted.begin() + std::min(k, sorted.size()));
        EXPECT_EQ(best_of(std::move(top).into_unsorted(), k, Order::BestFirst), expected) << k;
    }
}

}  // namespace
}  // namespace quillet
