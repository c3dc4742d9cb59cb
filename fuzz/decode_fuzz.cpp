// Decodes the input as PNG and as JPEG through the library's loader, from memory. Invariants:
// no crash or abort, and a decoded image is no larger than the pixel limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/image/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (quillet::ImageFormat format : {quillet::ImageFormat::Png, quillet::ImageFormat::Jpeg}) {
        std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
        if (!stream) return 0;  // fmemopen refuses empty buffers
        auto image = quillet::decode_gray_image(stream, format);
        std::fclose(stream);
        if (image && std::uint64_t{image->width()} * image->height() > quillet::kMaxLoadPixels) std::abort();
    }
    return 0;
}
