// Sub-step peak positions from parabolas through equally spaced scores: one axis at a time,
// for the sub-pixel position of a match and the sub-step angle of a rotated one.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace quillet {

// Vertex offset, in steps from the centre sample (positive toward `s_plus`), of the parabola
// through (-1, s_minus), (0, s_zero), (1, s_plus). Absent when a sample is not finite, the
// samples do not describe a clear maximum, or the vertex lies more than one step away.
std::optional<float> quad_peak_offset_1d(float s_minus, float s_zero, float s_plus);

struct SubpixelPos {
    float x = 0.0f;
    float y = 0.0f;
};

// `scores` is row-major, index (dy + 1) * 3 + (dx + 1), centred on the integer position
// (x, y). Each axis is fitted on its own through the centre and its two edge neighbours;
// an axis without a reliable fit keeps its integer coordinate. Corners are ignored.
SubpixelPos refine_subpixel_2d(std::size_t x, std::size_t y, const std::array<float, 9>& scores);

}  // namespace quillet
