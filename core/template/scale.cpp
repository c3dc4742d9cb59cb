/*
 * Scales separably. The taps of each axis are computed once. Each output pixel then sums, for
 * every row tap, the weighted column taps of that source row, and weights that row sum by the row
 * tap. An output pixel is invalid if either axis has no taps or, with a mask, a source pixel of
 * non-zero weight does not count. Valid pixels are rounded and clamped to 0..255.
 */
#include "core/template/scale.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillet {

namespace {

// One output coordinate's source pixels and their normalised weights; empty when one of them
// lies outside [0, n).
struct Taps {
    // Index of the source pixel that weights[0] applies to; the remaining weights follow at
    // consecutive indices.
    std::size_t first = 0;
    std::vector<float> weights;
};

std::vector<Taps> axis_taps(std::size_t n, float scale) {
    const float centre = (static_cast<float>(n) - 1.0f) * 0.5f;
    const float k = std::max(1.0f, 1.0f / scale);
    std::vector<Taps> out(n);
    for (std::size_t x = 0; x < n; ++x) {
        const float u = (static_cast<float>(x) - centre) / scale + centre;
        // Only integers strictly within k of u are taps. Example: scale 0.5 gives k = 2, and u = 3
        // gives taps 2..4 with weights 0.5, 1, 0.5, normalised to 0.25, 0.5, 0.25. At scale 1 with
        // u = x, the only tap is x, with weight 1.
        const float lo = std::floor(u - k) + 1.0f, hi = std::ceil(u + k) - 1.0f;
        // A non-finite position or a tap outside the axis leaves this coordinate's Taps empty.
        if (!std::isfinite(u) || lo < 0.0f || hi > static_cast<float>(n) - 1.0f) continue;
        Taps& taps = out[x];
        taps.first = static_cast<std::size_t>(lo);
        float total = 0.0f;
        for (float i = lo; i <= hi; i += 1.0f) {
            const float w = 1.0f - std::fabs(i - u) / k;
            taps.weights.push_back(w);
            total += w;
        }
        // Normalising makes the weights sum to 1, so a flat region keeps its value.
        for (float& w : taps.weights) w /= total;
    }
    return out;
}

}  // namespace

RotatedImage scale_u8_masked(const ImageView& view, std::span<const std::uint8_t> counted, float scale) {
    const std::size_t W = view.width, H = view.height;
    // The negated test also refuses a NaN scale.
    if (W == 0 || H == 0 || !(scale > 0.0f)) fatal("a scaled template has pixels and a positive scale");
    if (!counted.empty() && counted.size() != W * H) fatal("a scaled template's source mask covers its image");
    const std::vector<Taps> xs = axis_taps(W, scale), ys = axis_taps(H, scale);
    std::vector<std::uint8_t> pixels(W * H, 0), mask(W * H, 0);
    for (std::size_t y = 0; y < H; ++y) {
        const Taps& ty = ys[y];
        if (ty.weights.empty()) continue;
        for (std::size_t x = 0; x < W; ++x) {
            const Taps& tx = xs[x];
            if (tx.weights.empty()) continue;
            float v = 0.0f;
            bool valid = true;
            // The row loop stops as soon as a source pixel of non-zero weight does not count.
            for (std::size_t j = 0; j < ty.weights.size() && valid; ++j) {
                float row = 0.0f;
                const std::size_t sy = ty.first + j;
                for (std::size_t i = 0; i < tx.weights.size(); ++i) {
                    const std::size_t sx = tx.first + i;
                    if (!counted.empty() && tx.weights[i] != 0.0f && ty.weights[j] != 0.0f && !counted[sy * W + sx]) {
                        valid = false;
                        break;
                    }
                    row += tx.weights[i] * static_cast<float>(view.at(sx, sy));
                }
                v += ty.weights[j] * row;
            }
            if (!valid) continue;
            // std::round takes halves away from zero, and the clamp keeps the result within the
            // byte range.
            const float r = std::round(v);
            pixels[y * W + x] = static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
            mask[y * W + x] = 1;
        }
    }
    auto image = expect_ok(OwnedImage::create(std::move(pixels), W, H), "scaled template is contiguous");
    return RotatedImage{std::move(image), std::move(mask)};
}

}  // namespace quillet
