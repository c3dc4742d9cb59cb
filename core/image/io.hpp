// Loading template images from PNG and JPEG files as 8-bit luminance.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/image/image.hpp"

namespace quillet {

// Files with more pixels than this (2^26, for instance 8192 x 8192) are refused before any
// pixel buffer is allocated. Decoding keeps at most ten bytes per pixel alive at once (a
// 16-bit RGBA file), so the bound also caps the memory a hostile file can make the loader take.
inline constexpr std::uint64_t kMaxLoadPixels = std::uint64_t{1} << 26;

// What a decoder hands back: width * height luminance bytes, row-major without gaps.
struct LumaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// How a file's decoder is chosen: by the name's extension, ASCII case ignored (.png, .jpg,
// .jpeg; Template.from_file's rule), or by the file's first bytes (the PNG signature, the JPEG
// start-of-image marker), whatever the name.
enum class FormatBy { Extension, Content };

// Colour is reduced to luminance with ITU-R BT.601 weights (PNG: (77 R + 150 G + 29 B + 128)
// >> 8, so gray pixels stay unchanged; JPEG: the decoder's own BT.601 conversion) and alpha is
// dropped. A 16-bit PNG keeps the eight most significant bits its brightest pixel uses: every
// luminance value is shifted right by max(0, bit_width(max) - 8), so a 12-bit image stored in
// 16 bits keeps its top 8 bits and an image whose maximum is below 256 keeps its values.
// Every open or decode failure is ImageIo with a one-line reason and its cause; a file that
// cannot be opened reads like "No such file or directory (os error 2)".
Result<OwnedImage> load_gray_image(const std::string& path, FormatBy by = FormatBy::Extension);

enum class ImageFormat { Png, Jpeg };

// The same decoding and limits, from a stream already open (a file, or bytes in memory
// through fmemopen), read from its current position.
Result<OwnedImage> decode_gray_image(std::FILE* file, ImageFormat format);

// Checks a decoder's output against its stated size and takes it over as an OwnedImage.
Result<OwnedImage> owned_image_from_decoded(LumaImage image);

}  // namespace quillet
