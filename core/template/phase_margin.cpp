#include "core/template/phase_margin.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace quillet {

namespace {

// Sums of square blocks of an image, each in constant time, from a summed-area table.
class BlockSums {
public:
    explicit BlockSums(const ImageView& image) : stride_(image.width + 1), table_(stride_ * (image.height + 1), 0) {
        for (std::size_t y = 0; y < image.height; ++y) {
            std::uint64_t row = 0;
            for (std::size_t x = 0; x < image.width; ++x) {
                row += image.at(x, y);
                table_[(y + 1) * stride_ + x + 1] = table_[y * stride_ + x + 1] + row;
            }
        }
    }

    // The sums of the nx x ny blocks of side s whose grid starts at (x0, y0), row by row.
    std::vector<double> grid(std::size_t x0, std::size_t y0, std::size_t s, std::size_t nx, std::size_t ny) const {
        std::vector<double> out;
        out.reserve(nx * ny);
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t x = x0 + i * s, y = y0 + j * s;
                out.push_back(static_cast<double>(at(x + s, y + s) - at(x, y + s) - at(x + s, y) + at(x, y)));
            }
        return out;
    }

private:
    std::uint64_t at(std::size_t x, std::size_t y) const { return table_[y * stride_ + x]; }

    std::size_t stride_;
    std::vector<std::uint64_t> table_;
};

// ZNCC of two equally long value lists; 0 when either is flat.
double zncc(const std::vector<double>& a, const std::vector<double>& b) {
    double mean_a = 0.0, mean_b = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        mean_a += a[i];
        mean_b += b[i];
    }
    mean_a /= static_cast<double>(a.size());
    mean_b /= static_cast<double>(b.size());
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double da = a[i] - mean_a, db = b[i] - mean_b;
        ab += da * db;
        aa += da * da;
        bb += db * db;
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

}  // namespace

std::vector<float> phase_margins(const ImageView& tpl, std::size_t num_levels) {
    std::vector<float> margins(num_levels, 1.0f);
    if (num_levels == 0) return margins;
    margins[0] = 0.0f;
    const BlockSums sums(tpl);
    for (std::size_t level = 1; level < num_levels && level < 63; ++level) {
        const std::size_t s = std::size_t{1} << level;
        // Every offset's grid lies inside the template: one block fewer than fit at offset 0.
        if (tpl.width / s < 2 || tpl.height / s < 2) continue;
        const std::size_t nx = tpl.width / s - 1, ny = tpl.height / s - 1;
        std::array<std::vector<double>, 4> aligned;
        for (std::size_t o = 0; o < aligned.size(); ++o) aligned[o] = sums.grid((o & 1) * s, (o >> 1) * s, s, nx, ny);
        double worst = 1.0;
        for (std::size_t dy = 0; dy < s; ++dy)
            for (std::size_t dx = 0; dx < s; ++dx) {
                const std::vector<double> shifted = sums.grid(dx, dy, s, nx, ny);
                double best = -1.0;
                for (const auto& a : aligned) best = std::max(best, zncc(shifted, a));
                worst = std::min(worst, best);
            }
        margins[level] = static_cast<float>(1.0 - std::max(worst, 0.0));
    }
    return margins;
}

}  // namespace quillet
