#include "core/template/rotate.hpp"

#include <bit>
#include <cmath>

namespace quillet {

namespace {

// pi / 180 rounded to 32 bits.
const float kDegToRad = std::bit_cast<float>(0x3C8EFA35u);

// std::round (halves away from zero) clamped to [0, 255], without a library call: below 255
// the integer part and the fraction are exact in floats.
std::uint8_t round_to_u8(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    const int whole = static_cast<int>(v);
    return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

}  // namespace

RotatedImage rotate_u8_bilinear_masked(const ImageView& view, std::uint8_t fill_value, float angle_deg,
                                       std::span<const std::uint8_t> counted) {
    const std::size_t W = view.width, H = view.height;
    if (W == 0 || H == 0) fatal("rotation output is contiguous");
    if (!counted.empty() && counted.size() != W * H) fatal("a rotation's source mask covers its image");
    std::vector<std::uint8_t> pixels(W * H, fill_value);
    std::vector<std::uint8_t> mask(W * H, 0);
    if (W >= 2 && H >= 2) {
        const float theta = angle_deg * kDegToRad;
        const float s = std::sin(theta);
        const float c = std::cos(theta);
        const float mx = static_cast<float>(W) - 1.0f;
        const float my = static_cast<float>(H) - 1.0f;
        const float cx = mx * 0.5f;
        const float cy = my * 0.5f;
        for (std::size_t y = 0; y < H; ++y) {
            const float dy = static_cast<float>(y) - cy;
            const float a = s * dy;
            const float b = dy * c;
            for (std::size_t x = 0; x < W; ++x) {
                const float dx = static_cast<float>(x) - cx;
                const float src_x = (c * dx + a) + cx;
                if (!std::isfinite(src_x)) continue;
                const float src_y = (b - dx * s) + cy;
                if (!std::isfinite(src_y)) continue;
                if (src_x < 0.0f || src_y < 0.0f || src_x > mx || src_y > my) continue;
                // Non-negative here, so the conversions are the floors.
                const auto x0 = static_cast<std::size_t>(src_x);
                const auto y0 = static_cast<std::size_t>(src_y);
                if (x0 + 1 >= W || y0 + 1 >= H) continue;
                const float tx = src_x - static_cast<float>(x0);
                const float ty = src_y - static_cast<float>(y0);
                const std::uint8_t* row0 = view.data.data() + y0 * view.stride;  // rows of a validated view
                const std::uint8_t* row1 = row0 + view.stride;
                const float p00 = row0[x0], p10 = row0[x0 + 1];
                const float p01 = row1[x0], p11 = row1[x0 + 1];
                const float w00 = (1.0f - ty) * (1.0f - tx);
                const float w10 = (1.0f - ty) * tx;
                const float w01 = ty * (1.0f - tx);
                const float w11 = ty * tx;
                if (!counted.empty()) {
                    const std::uint8_t* m0 = counted.data() + y0 * W + x0;
                    const std::uint8_t* m1 = m0 + W;
                    if ((w00 != 0.0f && !m0[0]) || (w10 != 0.0f && !m0[1]) || (w01 != 0.0f && !m1[0]) || (w11 != 0.0f && !m1[1]))
                        continue;
                }
                const float v = ((p10 * w10 + p00 * w00) + p01 * w01) + p11 * w11;
                const std::size_t i = y * W + x;
                pixels[i] = round_to_u8(v);
                mask[i] = 1;
            }
        }
    }
    auto image = expect_ok(OwnedImage::create(std::move(pixels), W, H), "rotation output is contiguous");
    return RotatedImage{std::move(image), std::move(mask)};
}

}  // namespace quillet
