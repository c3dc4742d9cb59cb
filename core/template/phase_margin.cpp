#include "core/template/phase_margin.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace quillet {

namespace {

// At most this many blocks a side are compared, from the middle of the template, and at most
// this many offsets a side are tried: a large template's margins cost about as much as a
// 64x64 one's, and below 2^3 = 8 pixels a block every offset is tried.
constexpr std::size_t kMaxBlocks = 64;
constexpr std::size_t kMaxOffsets = 8;

// Sums of square blocks of an image, each in constant time, from summed-area tables of its
// pixels and of its counted pixels. The tables wrap; a block's sum, less than 2^32 for blocks up
// to 4096 pixels a side, stays exact.
class BlockSums {
public:
    BlockSums(const ImageView& image, std::span<const std::uint8_t> counted)
        : stride_(image.width + 1), sums_(stride_ * (image.height + 1), 0), counts_(counted.empty() ? 0 : sums_.size(), 0) {
        for (std::size_t y = 0; y < image.height; ++y) {
            std::uint32_t row = 0, row_count = 0;
            for (std::size_t x = 0; x < image.width; ++x) {
                const std::size_t i = (y + 1) * stride_ + x + 1;
                row += image.at(x, y);
                sums_[i] = sums_[i - stride_] + row;
                if (counts_.empty()) continue;
                row_count += counted[y * image.width + x] != 0;
                counts_[i] = counts_[i - stride_] + row_count;
            }
        }
    }

    // The sums of the nx x ny blocks of side s whose grid starts at (x0, y0), row by row; NaN
    // for a block with a pixel that does not count.
    void grid(std::size_t x0, std::size_t y0, std::size_t s, std::size_t nx, std::size_t ny, std::vector<double>& out) const {
        out.clear();
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t x = x0 + i * s, y = y0 + j * s;
                const bool whole = counts_.empty() || block(counts_, x, y, s) == s * s;
                out.push_back(whole ? static_cast<double>(block(sums_, x, y, s)) : std::nan(""));
            }
    }

private:
    std::uint32_t block(const std::vector<std::uint32_t>& table, std::size_t x, std::size_t y, std::size_t s) const {
        auto at = [&](std::size_t px, std::size_t py) { return table[py * stride_ + px]; };
        return at(x + s, y + s) - at(x, y + s) - at(x + s, y) + at(x, y);
    }

    std::size_t stride_;
    std::vector<std::uint32_t> sums_;
    std::vector<std::uint32_t> counts_;  // empty when every pixel counts
};

// ZNCC of two equally long value lists over the pairs where neither is NaN; 0 when either
// side of those pairs is flat.
double zncc(const std::vector<double>& a, const std::vector<double>& b) {
    double n = 0.0, sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) || std::isnan(b[i])) continue;
        n += 1.0;
        sa += a[i];
        sb += b[i];
        saa += a[i] * a[i];
        sbb += b[i] * b[i];
        sab += a[i] * b[i];
    }
    const double va = n * saa - sa * sa, vb = n * sbb - sb * sb;
    return va > 0.0 && vb > 0.0 ? (n * sab - sa * sb) / std::sqrt(va * vb) : 0.0;
}

}  // namespace

std::vector<float> phase_margins(const ImageView& tpl, std::size_t num_levels, std::span<const std::uint8_t> counted) {
    std::vector<float> margins(num_levels, 1.0f);
    if (num_levels == 0) return margins;
    margins[0] = 0.0f;
    if (num_levels == 1) return margins;
    const BlockSums sums(tpl, counted);
    std::array<std::vector<double>, 4> aligned;
    std::vector<double> shifted;
    for (std::size_t level = 1; level < num_levels && level <= 12; ++level) {
        const std::size_t s = std::size_t{1} << level;
        // Every offset's grid lies inside the template: one block fewer than fit at offset 0.
        if (tpl.width / s < 2 || tpl.height / s < 2) continue;
        const std::size_t fit_x = tpl.width / s - 1, fit_y = tpl.height / s - 1;
        const std::size_t nx = std::min(fit_x, kMaxBlocks), ny = std::min(fit_y, kMaxBlocks);
        const std::size_t x0 = (fit_x - nx) / 2 * s, y0 = (fit_y - ny) / 2 * s;
        for (std::size_t o = 0; o < aligned.size(); ++o) sums.grid(x0 + (o & 1) * s, y0 + (o >> 1) * s, s, nx, ny, aligned[o]);
        const std::size_t step = std::max<std::size_t>(1, s / kMaxOffsets);
        double worst = 1.0;
        for (std::size_t dy = 0; dy < s; dy += step)
            for (std::size_t dx = 0; dx < s; dx += step) {
                sums.grid(x0 + dx, y0 + dy, s, nx, ny, shifted);
                double best = -1.0;
                for (const auto& a : aligned) best = std::max(best, zncc(shifted, a));
                worst = std::min(worst, best);
            }
        margins[level] = static_cast<float>(1.0 - std::max(worst, 0.0));
    }
    return margins;
}

}  // namespace quillet
