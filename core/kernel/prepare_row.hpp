// One image row prepared for the kernel, as PreparedRow (window_sums.hpp) reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/kernel/window_sums.hpp"

namespace quillet {

// The entries a prepared row of `cols` columns holds: the lanes past its last placement read
// up to kMaxLanes further, and prefix sums have one more entry.
inline std::size_t row_span(std::size_t cols) { return cols + kMaxLanes + 2; }

// Prepares image row `v`, columns 0 to cols - 1, for the kernel: pairs of neighbouring pixels in
// q, prefix sums in s and s2, the pixels in px. Lanes past the last placement read up to span
// entries (pixels_span bytes); their sums are discarded.
void prepare_row(const std::uint8_t* v, std::size_t cols, std::size_t span, std::size_t pixels_span, std::uint32_t* q,
                 std::uint32_t* s, std::uint32_t* s2, std::uint8_t* px);

}  // namespace quillet
