/*
 * Rotates by inverse mapping. Each output pixel's position relative to the centre is turned by the
 * angle to find its source position. That position is sampled bilinearly from the 2x2 footprint
 * when the footprint lies inside the source and, with a mask, every pixel of non-zero weight
 * counts. Such pixels get the rounded value and mask 1. All others keep fill_value and mask 0.
 * Rows are processed four output pixels at a time, with the source reads done per lane.
 */
#include "core/template/rotate.hpp"

#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace quillet {

namespace {

// pi / 180 rounded to 32 bits.
const float kDegToRad = std::bit_cast<float>(0x3C8EFA35u);

// Four output pixels of a row at a time in SSE2 (the x86-64 baseline): the same 32-bit float
// operations in the same order as one pixel at a time, so the same bits.
using F4 = __m128;
using I4 = __m128i;

// Copies one float into all four lanes.
F4 splat(float v) { return _mm_set1_ps(v); }

// std::round (halves away from zero) clamped to [0, 255]: below 255 the integer part and the
// fraction are exact in floats.
I4 round_to_u8(F4 v) {
    // Truncation toward zero is the floor for the positive values that survive the final mask.
    const I4 whole = _mm_cvttps_epi32(v);
    // A fraction of at least 0.5 sets the lane to all ones. Example: 2.5 gives whole 2 and up set,
    // so 3; 2.49 gives 2.
    const F4 up = _mm_cmpge_ps(_mm_sub_ps(v, _mm_cvtepi32_ps(whole)), splat(0.5f));
    const I4 rounded = _mm_sub_epi32(whole, _mm_castps_si128(up));  // up is all ones: -1
    // Lanes of 255 or more are forced to 255 instead of the rounded value.
    const I4 top = _mm_castps_si128(_mm_cmpge_ps(v, splat(255.0f)));
    const I4 r = _mm_or_si128(_mm_and_si128(top, _mm_set1_epi32(255)), _mm_andnot_si128(top, rounded));
    // Lanes at or below zero, and NaN lanes, whose comparison is false, become 0.
    return _mm_and_si128(_mm_castps_si128(_mm_cmpgt_ps(v, splat(0.0f))), r);
}

}  // namespace

RotatedImage rotate_u8_bilinear_masked(const ImageView& view, std::uint8_t fill_value, float angle_deg,
                                       std::span<const std::uint8_t> counted) {
    const std::size_t W = view.width, H = view.height;
    // A view without pixels is not expected here.
    if (W == 0 || H == 0) fatal("rotation output is contiguous");
    // A non-empty source mask must have exactly one byte per source pixel.
    if (!counted.empty() && counted.size() != W * H) fatal("a rotation's source mask covers its image");
    // Pixels never written keep the fill value and a mask of 0.
    std::vector<std::uint8_t> pixels(W * H, fill_value);
    std::vector<std::uint8_t> mask(W * H, 0);
    // With a side of 1, no 2x2 footprint fits, so every pixel stays fill and invalid.
    if (W >= 2 && H >= 2) {
        const float theta = angle_deg * kDegToRad;
        const float s = std::sin(theta);
        const float c = std::cos(theta);
        const float mx = static_cast<float>(W) - 1.0f;
        const float my = static_cast<float>(H) - 1.0f;
        // The centre lies between pixels for even sides. Example: W = 4 gives cx = 1.5.
        const float cx = mx * 0.5f;
        const float cy = my * 0.5f;
        const F4 lane = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f), one = splat(1.0f);
        for (std::size_t y = 0; y < H; ++y) {
            const float dy = static_cast<float>(y) - cy;
            // The row's terms s * dy and dy * c are hoisted. The per-pixel sums keep the order (c
            // * dx + s * dy) + cx and (dy * c - dx * s) + cy.
            const F4 a = splat(s * dy), b = splat(dy * c);
            // The last group can reach past W; the fits test below drops those lanes before
            // anything is written.
            for (std::size_t x = 0; x < W; x += 4) {
                const F4 dx = _mm_sub_ps(_mm_add_ps(splat(static_cast<float>(x)), lane), splat(cx));
                const F4 src_x = _mm_add_ps(_mm_add_ps(_mm_mul_ps(splat(c), dx), a), splat(cx));
                const F4 src_y = _mm_add_ps(_mm_sub_ps(b, _mm_mul_ps(dx, splat(s))), splat(cy));
                // Ordered comparisons: false for NaN, and infinities fall outside.
                const F4 inside = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(src_x, splat(0.0f)), _mm_cmpge_ps(src_y, splat(0.0f))),
                                             _mm_and_ps(_mm_cmple_ps(src_x, splat(mx)), _mm_cmple_ps(src_y, splat(my))));
                // The whole group is skipped when no lane's source lies inside.
                if (_mm_movemask_ps(inside) == 0) continue;
                // Non-negative where inside, so the truncations are the floors.
                const I4 x0 = _mm_cvttps_epi32(src_x), y0 = _mm_cvttps_epi32(src_y);
                // Where the 2x2 footprint lies in the image, and the output pixel too.
                const I4 fits = _mm_and_si128(
                    _mm_and_si128(_mm_cmplt_epi32(x0, _mm_set1_epi32(static_cast<int>(W - 1))),
                                  _mm_cmplt_epi32(y0, _mm_set1_epi32(static_cast<int>(H - 1)))),
                    _mm_cmplt_epi32(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(x)), _mm_setr_epi32(0, 1, 2, 3)),
                                    _mm_set1_epi32(static_cast<int>(W))));
                // Bit l is set for lane l while it is still to be written. A source exactly on the
                // last column gives x0 = W - 1 and fails fits, which matches the half-open range
                // [0, W-1).
                int lanes = _mm_movemask_ps(_mm_and_ps(inside, _mm_castsi128_ps(fits)));
                if (lanes == 0) continue;
                // The fractions are in [0, 1), and the four weights are the usual bilinear
                // products. w10 belongs to column x0 + 1 of row y0, and w01 to column x0 of row y0
                // + 1.
                const F4 tx = _mm_sub_ps(src_x, _mm_cvtepi32_ps(x0));
                const F4 ty = _mm_sub_ps(src_y, _mm_cvtepi32_ps(y0));
                const F4 w00 = _mm_mul_ps(_mm_sub_ps(one, ty), _mm_sub_ps(one, tx));
                const F4 w10 = _mm_mul_ps(_mm_sub_ps(one, ty), tx);
                const F4 w01 = _mm_mul_ps(ty, _mm_sub_ps(one, tx));
                const F4 w11 = _mm_mul_ps(ty, tx);
                alignas(16) std::int32_t xs[4], ys[4];
                // The p arrays start at zero so dropped lanes add 0 to the vector sum.
                alignas(16) float f00[4], f10[4], f01[4], f11[4], p00[4] = {}, p10[4] = {}, p01[4] = {}, p11[4] = {};
                _mm_store_si128(reinterpret_cast<I4*>(xs), x0);
                _mm_store_si128(reinterpret_cast<I4*>(ys), y0);
                _mm_store_ps(f00, w00), _mm_store_ps(f10, w10), _mm_store_ps(f01, w01), _mm_store_ps(f11, w11);
                for (int l = 0; l < 4; ++l) {
                    if (!(lanes >> l & 1)) continue;
                    const std::size_t x0l = static_cast<std::size_t>(xs[l]), y0l = static_cast<std::size_t>(ys[l]);
                    if (!counted.empty()) {
                        const std::uint8_t* m0 = counted.data() + y0l * W + x0l;
                        const std::uint8_t* m1 = m0 + W;
                        // Only footprint pixels of non-zero weight must count. Example: an integer
                        // source position has tx = ty = 0, so only w00 is non-zero and only m0[0]
                        // is checked.
                        if ((f00[l] != 0.0f && !m0[0]) || (f10[l] != 0.0f && !m0[1]) || (f01[l] != 0.0f && !m1[0]) ||
                            (f11[l] != 0.0f && !m1[1])) {
                            // Drops the lane so it stays at fill_value with mask 0.
                            lanes &= ~(1 << l);
                            continue;
                        }
                    }
                    const std::uint8_t* row0 = view.data.data() + y0l * view.stride;  // rows of a validated view
                    const std::uint8_t* row1 = row0 + view.stride;
                    p00[l] = row0[x0l], p10[l] = row0[x0l + 1], p01[l] = row1[x0l], p11[l] = row1[x0l + 1];
                }
                // Every remaining lane may have been dropped by the mask.
                if (lanes == 0) continue;
                // The fixed summation order p10, p00, p01, p11 is part of the bit-for-bit result.
                const F4 v = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(p10), w10), _mm_mul_ps(_mm_load_ps(p00), w00)),
                                                   _mm_mul_ps(_mm_load_ps(p01), w01)),
                                        _mm_mul_ps(_mm_load_ps(p11), w11));
                alignas(16) std::int32_t rounded[4];
                _mm_store_si128(reinterpret_cast<I4*>(rounded), round_to_u8(v));
                for (int l = 0; l < 4; ++l)
                    if (lanes >> l & 1) {
                        pixels[y * W + x + l] = static_cast<std::uint8_t>(rounded[l]);
                        mask[y * W + x + l] = 1;
                    }
            }
        }
    }
    // The buffer holds exactly W * H packed bytes, so creation failing would be a broken
    // invariant.
    auto image = expect_ok(OwnedImage::create(std::move(pixels), W, H), "rotation output is contiguous");
    return RotatedImage{std::move(image), std::move(mask)};
}

}  // namespace quillet
