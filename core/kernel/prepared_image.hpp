// An image's rows prepared for the kernel once, over its whole width, for many scans of it:
// small windows that together cover more than their image would otherwise prepare the same
// rows again for each window. Its storage stays from one preparation to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/image/image.hpp"
#include "core/kernel/execution.hpp"
#include "core/kernel/window_sums.hpp"

namespace quillet {

class PreparedImage {
public:
    void prepare(const ImageView& image, Execution execution);
    // Whether these are the rows of that very view.
    bool of(const ImageView& image) const;
    // Rows y to y + count - 1, from column x0.
    void rows(std::size_t x0, std::size_t y, std::size_t count, PreparedRow* out) const;

private:
    ImageView image_;
    std::size_t span_ = 0, pixels_span_ = 0;
    std::vector<std::uint32_t> pairs_, sums_, sums_sq_;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace quillet
