/*
 * Implements TopK's buffered selection, and best_of's ranking by ranks_before.
 */
#include "core/candidate/topk.hpp"

#include <algorithm>

namespace quillet {

// Storage grows with the peaks pushed, not with k, which callers may set very large.
TopK::TopK(std::size_t k) : k_(k) { items_.reserve(std::min<std::size_t>(k, 64)); }

void TopK::push_qualified(const Peak& peak) {
    items_.push_back(peak);
    // The first k peaks set the floor to their lowest score. After that, each time the buffer
    // reaches 2k, nth_element keeps the best k and the floor becomes the k-th best score; with k =
    // 10, selections run at 20 peaks.
    if (items_.size() == k_ && floor_ == -std::numeric_limits<float>::infinity()) {
        floor_ = std::ranges::min(items_, {}, &Peak::score).score;
    } else if (items_.size() >= k_ && items_.size() - k_ >= k_) {
        std::ranges::nth_element(items_, items_.begin() + (k_ - 1), ranks_before);
        items_.resize(k_);
        floor_ = items_.back().score;
    }
}

std::vector<Peak> best_of(std::vector<Peak> peaks, std::size_t k, Order order) {
    if (order == Order::BestFirst) {
        std::ranges::sort(peaks, ranks_before);
    } else if (peaks.size() > k) {
        std::ranges::nth_element(peaks, peaks.begin() + static_cast<std::ptrdiff_t>(k), ranks_before);
    }
    if (peaks.size() > k) peaks.resize(k);
    return peaks;
}

}  // namespace quillet
