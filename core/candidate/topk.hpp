// Scored placements, their single ranking, and the bounded best-k collection the scans fill.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <vector>

namespace quillet {

// A placement's pose and score. Its fields take 32 bits, as the scans hold images to sides of
// kMaxScanSide: the pools and windows of a level hold many thousands of peaks.
inline constexpr std::size_t kMaxScanSide = 0xffffffff;

struct Peak {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t pose = 0;
    float score = 0.0f;
    bool operator==(const Peak&) const = default;
};

// IEEE 754 totalOrder key: negative patterns get their magnitude bits inverted.
inline std::int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// less: a ranks before b. Higher score (IEEE totalOrder on the bits) first, then smaller y,
// smaller x, smaller pose. Equal only for identical peaks. Inline: every sort of a
// stage's pool calls it.
inline std::strong_ordering peak_cmp_desc(const Peak& a, const Peak& b) {
    if (auto c = total_order_key(b.score) <=> total_order_key(a.score); c != 0) return c;
    if (auto c = a.y <=> b.y; c != 0) return c;
    if (auto c = a.x <=> b.x; c != 0) return c;
    return a.pose <=> b.pose;
}

// True when a ranks strictly before b. An object rather than a function, so that the sorts and
// selections it is handed to inline it.
inline constexpr auto ranks_before = [](const Peak& a, const Peak& b) { return peak_cmp_desc(a, b) < 0; };

enum class Order { Any, BestFirst };

// The k best of `peaks` (all of them when there are fewer), in either order.
std::vector<Peak> best_of(std::vector<Peak> peaks, std::size_t k, Order order);

// Keeps the k best peaks pushed. Peaks at or above the floor collect in a buffer of up to 2k;
// when it fills, a selection keeps the best k and raises the floor to the k-th best score. A
// peak below the floor costs one comparison, one above it amortised constant time, however
// large k is (a heap would pay a pop and a push for each, and scans of many placements with a
// k in the tens push thousands).
class TopK {
public:
    explicit TopK(std::size_t k);
    void push(const Peak& peak) {
        // Most placements of a scan score below the floor; they stop here.
        if (k_ == 0 || peak.score < floor_) return;
        push_qualified(peak);
    }
    // The best k and perhaps some below them, in no order: best_of gives the k.
    std::vector<Peak> into_unsorted() && { return std::move(items_); }
    // A score every peak of the best k reaches; -inf until k peaks are kept.
    float floor() const { return floor_; }

private:
    void push_qualified(const Peak& peak);

    std::vector<Peak> items_;
    std::size_t k_;
    float floor_ = -std::numeric_limits<float>::infinity();
};

}  // namespace quillet
