// Deterministic textured scenes for the benchmarks: smooth waves plus pixel noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/image/image.hpp"

namespace quillet::bench {

// Adds to 128 two wave terms of combined amplitude at most 90 and noise from a linear congruential
// generator advanced once per pixel in row order, then clamps to [0, 255]; one seed always yields
// the same image.
inline OwnedImage textured_scene(std::size_t w, std::size_t h, std::uint32_t seed = 12345) {
    std::vector<std::uint8_t> px(w * h);
    std::uint32_t s = seed;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            s = s * 1664525u + 1013904223u;
            const double wave = 60.0 * std::sin(double(x) / 7.0) * std::cos(double(y) / 5.0) + 30.0 * std::sin(double(x + 2 * y) / 23.0);
            // Keeps the bits above the low 8, mapped into [-40, 40].
            const double noise = double((s >> 8) % 81) - 40.0;
            px[y * w + x] = static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, 128.0 + wave + noise))));
        }
    return expect_ok(OwnedImage::create(std::move(px), w, h), "scene");
}

// Copies the w x h box at (x0, y0) row by row; the caller keeps the box inside the view.
inline OwnedImage crop(const ImageView& v, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h) {
    std::vector<std::uint8_t> px;
    px.reserve(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) px.push_back(v.at(x0 + x, y0 + y));
    return expect_ok(OwnedImage::create(std::move(px), w, h), "crop");
}

}  // namespace quillet::bench
