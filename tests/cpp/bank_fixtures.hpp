// Templates shared by the compiled-template bank tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/template/template.hpp"

namespace quillet::testing {

// Texture that stays varied at every scale and every angle, and keeps most of its variance
// through 2x2 reductions: waves a few pixels long, plus a little hashed noise.
inline std::vector<std::uint8_t> textured_pixels(std::size_t w, std::size_t h) {
    std::vector<std::uint8_t> px(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t hash = ((x * 2654435761u) ^ (y * 40503u + 977u)) >> 7;
            const double v = 120.0 + 50.0 * std::sin(double(x) / 3.0) * std::cos(double(y) / 4.0) +
                             40.0 * std::sin(double(x + 2 * y) / 9.0) + double(hash % 13);
            px[y * w + x] = static_cast<std::uint8_t>(std::lround(v));
        }
    return px;
}

inline Template textured_template(std::size_t w, std::size_t h) {
    return expect_ok(Template::create(textured_pixels(w, h), w, h), "textured template");
}

inline Template constant_template(std::size_t w, std::size_t h, std::uint8_t value) {
    return expect_ok(Template::create(std::vector<std::uint8_t>(w * h, value), w, h), "constant template");
}

}  // namespace quillet::testing
