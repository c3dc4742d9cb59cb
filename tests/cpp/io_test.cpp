/*
 * Tests `load_gray_image` by writing real PNG and JPEG files with libspng and libjpeg, loading
 * them back and comparing the pixels against values worked out here independently. Each
 * `LoadGrayImage` test gets its own per-process temporary directory from `SetUp`, which `TearDown`
 * deletes again. `load_error` and `load_cause` turn a load that must fail into its message or its
 * cause and OS error number. The cases cover format choice by extension and by content, colour and
 * 16-bit reduction, OS and path errors, truncated files, scan and size limits, and the buffer
 * check of `owned_image_from_decoded`.
 */
#include "core/image/io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <spng.h>
#include <zlib.h>

namespace quillet {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// One 8-bit colour, used both as the source of pixel samples and as a palette entry.
struct Rgb {
    std::uint8_t r, g, b;
};

// Colours with distinct luma, including the extremes of each channel.
const std::vector<Rgb> kColours = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0},
                                   {0, 0, 255}, {12, 200, 99}, {180, 40, 220}, {77, 77, 77}};

// BT.601 luma computed independently in double precision; the loader's 8-bit fixed point
// may differ from its rounding by one.
int bt601(const Rgb& c) { return static_cast<int>(std::lround(0.299 * c.r + 0.587 * c.g + 0.114 * c.b)); }

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector, because the
// stream's iterator starts at its end.
Bytes read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes verbatim, so tests can plant truncated or hand-built files that no encoder
// would produce.
void write_all(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What `write_png` encodes: the IHDR fields, the raw samples, and a palette that is used only when
// it is non-empty.
struct PngSpec {
    std::uint32_t width, height;
    std::uint8_t color_type, bit_depth;
    Bytes samples;  // SPNG_FMT_PNG layout: packed rows, 16-bit samples in host order
    std::vector<Rgb> palette;
};

// Encodes the samples exactly as given. ASSERT macros here only end this helper, so a failed write
// surfaces as the caller's later load failing.
void write_png(const fs::path& path, const PngSpec& png) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, file);
    // The three zeros are compression method, filter method and no interlacing, the only values
    // PNG defines for the first two.
    spng_ihdr ihdr{png.width, png.height, png.bit_depth, png.color_type, 0, 0, 0};
    ASSERT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    if (!png.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(png.palette.size());
        for (std::size_t i = 0; i < png.palette.size(); ++i)
            plte.entries[i] = {png.palette[i].r, png.palette[i].g, png.palette[i].b, 255};
        // A palette is needed only for the indexed colour type; for every other case `png.palette`
        // is empty.
        ASSERT_EQ(spng_set_plte(ctx, &plte), 0);
    }
    // SPNG_ENCODE_FINALIZE writes the closing chunk, so the file is complete before `fclose`. The
    // return code is checked only after the context and file are released, so both are freed on
    // failure too.
    int rc = spng_encode_image(ctx, png.samples.data(), png.samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    std::fclose(file);
    ASSERT_EQ(rc, 0) << spng_strerror(rc);
}

// Writes gray (1 component) or RGB (3) samples at quality 100, so flat images come back within
// rounding. A non-empty `scans` replaces libjpeg's default script and makes the file progressive.
void write_jpeg(const fs::path& path, std::uint32_t width, std::uint32_t height, int components, const Bytes& samples,
                const std::vector<jpeg_scan_info>& scans = {}) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    if (!scans.empty()) {
        // libjpeg keeps only the pointer; `scans` is a reference held by the caller, so it
        // outlives `jpeg_finish_compress`.
        cinfo.scan_info = scans.data();
        cinfo.num_scans = static_cast<int>(scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    // Bytes per input row, e.g. 16 pixels x 3 components = 48, which steps `row` from one scanline
    // to the next.
    const std::size_t row_bytes = std::size_t{width} * static_cast<std::size_t>(components);
    while (cinfo.next_scanline < cinfo.image_height) {
        // JSAMPROW is non-const in libjpeg's interface, but compression only reads the rows it is
        // given.
        JSAMPROW row = const_cast<JSAMPLE*>(samples.data() + cinfo.next_scanline * row_bytes);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
}

// Big-endian, as PNG stores integers: 13 becomes 00 00 00 0D.
void append_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A PNG signature and a well-formed IHDR chunk (8-bit gray unless told), and nothing else.
Bytes png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth = 8, std::uint8_t colour_type = 0) {
    // The 8-byte PNG signature, then the IHDR data length of 13 (width 4 + height 4 + five 1-byte
    // fields).
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    append_be32(out, 13);
    Bytes chunk = {'I', 'H', 'D', 'R'};
    append_be32(chunk, width);
    append_be32(chunk, height);
    // Bit depth, colour type, then compression, filter and interlace set to 0.
    chunk.insert(chunk.end(), {bit_depth, colour_type, 0, 0, 0});
    out.insert(out.end(), chunk.begin(), chunk.end());
    // The PNG CRC covers the chunk type and data but not the length, which is why `chunk` is built
    // apart from `out`.
    append_be32(out, static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
    return out;
}

// Repeating non-flat values: i = 0 gives 5, i = 1 gives 42, and i = 7 gives 264 % 256 = 8.
Bytes gray_ramp(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 37 + 5) % 256);
    return out;
}

class LoadGrayImage : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files.
        dir_ = fs::temp_directory_path() / ("quillet_io_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    // Writes a small 8-bit gray PNG and returns its pixels.
    Bytes write_gray_png(const fs::path& p) const {
        Bytes pixels = gray_ramp(5 * 3);
        write_png(p, {5, 3, SPNG_COLOR_TYPE_GRAYSCALE, 8, pixels, {}});
        return pixels;
    }

    // Returns the message of a failed load. A load that succeeds returns a sentinel text, so any
    // exact-message comparison fails visibly; a failure of any type other than ImageIo is also
    // reported.
    std::string load_error(const fs::path& p, FormatBy by = FormatBy::Extension) const {
        auto image = load_gray_image(p.string(), by);
        if (image) return "loaded unexpectedly";
        EXPECT_TRUE(image.error().is<err::ImageIo>()) << image.error().message();
        return image.error().message();
    }

    // The cause and error number of a failed load, whatever the format rule.
    std::pair<err::ImageIo::Cause, int> load_cause(const fs::path& p, FormatBy by) const {
        auto image = load_gray_image(p.string(), by);
        if (image || !image.error().is<err::ImageIo>()) {
            ADD_FAILURE() << p << " did not fail with ImageIo";
            return {};
        }
        const auto& e = image.error().as<err::ImageIo>();
        return {e.cause, e.os_error};
    }

    fs::path dir_;
};

TEST_F(LoadGrayImage, Gray8LoadsUnchanged) {
    const Bytes pixels = write_gray_png(path("gray.png"));
    auto image = load_gray_image(path("gray.png").string());
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width(), 5u);
    EXPECT_EQ(image->height(), 3u);
    EXPECT_EQ(image->data(), pixels);
}

// Every row repeats `kColours` along x, so column x is colour x in each layout; the indexed
// samples are simply x, which points into the palette.
TEST_F(LoadGrayImage, ColourLayoutsBecomeLuminance) {
    const std::uint32_t w = static_cast<std::uint32_t>(kColours.size()), h = 2;
    Bytes rgb, rgba, indexed, gray_alpha, gray_expected;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const Rgb& c = kColours[x];
            rgb.insert(rgb.end(), {c.r, c.g, c.b});
            // Alpha is 0 on row 0 and 128 on row 1, while both rows expect the same luma, so the
            // loader must ignore alpha.
            rgba.insert(rgba.end(), {c.r, c.g, c.b, static_cast<std::uint8_t>(y == 0 ? 0 : 128)});
            indexed.push_back(static_cast<std::uint8_t>(x));
            // Gray-with-alpha keeps its gray channel (`c.g`) exactly, while its alpha varies by
            // column.
            gray_alpha.insert(gray_alpha.end(), {c.g, static_cast<std::uint8_t>(x * 30)});
            gray_expected.push_back(c.g);
        }
    }
    struct Case {
        const char* name;
        PngSpec png;
        bool from_colours;  // expect BT.601 luma of kColours, else gray_expected exactly
    };
    const Case cases[] = {
        {"rgb.png", {w, h, SPNG_COLOR_TYPE_TRUECOLOR, 8, rgb, {}}, true},
        {"rgba.png", {w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba, {}}, true},
        {"palette.png", {w, h, SPNG_COLOR_TYPE_INDEXED, 8, indexed, kColours}, true},
        {"gray_alpha.png", {w, h, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, gray_alpha, {}}, false},
    };
    for (const Case& c : cases) {
        write_png(path(c.name), c.png);
        auto image = load_gray_image(path(c.name).string());
        ASSERT_TRUE(image) << c.name << ": " << image.error().message();
        ASSERT_EQ(image->width(), w) << c.name;
        ASSERT_EQ(image->height(), h) << c.name;
        for (std::size_t i = 0; i < image->data().size(); ++i) {
            const int got = image->data()[i];
            if (c.from_colours)
                EXPECT_NEAR(got, bt601(kColours[i % w]), 1) << c.name << " pixel " << i;
            else
                EXPECT_EQ(got, gray_expected[i]) << c.name << " pixel " << i;
        }
    }
}

// Copies the samples in native byte order, matching the host-order layout noted on
// `PngSpec::samples`.
Bytes host_order(const std::vector<std::uint16_t>& samples) {
    Bytes raw(samples.size() * 2);
    std::memcpy(raw.data(), samples.data(), raw.size());
    return raw;
}

TEST_F(LoadGrayImage, SixteenBitsKeepTheTopEightBitsTheBrightestPixelUses) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> samples;
        Bytes expected;
    };
    // Shifted right by bit_width(max) - 8, worked out by hand.
    const Case cases[] = {
        {"full range: the high byte", {0x0000, 0xffff, 0x1234, 0x12ff, 0x8000, 0x7fff}, {0x00, 0xff, 0x12, 0x12, 0x80, 0x7f}},
        {"12 bits: shift 4", {0, 4095, 0x0123, 0x0abc, 16, 15}, {0, 255, 0x12, 0xab, 1, 0}},
        {"9 bits: shift 1", {0, 300, 257, 256, 255, 3}, {0, 150, 128, 128, 127, 1}},
        {"below 256: unchanged", {0, 255, 17, 128, 1, 200}, {0, 255, 17, 128, 1, 200}},
        {"all zero", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The same 3 x 2 file is rewritten for each case, six samples each.
        write_png(path("gray16.png"), {3, 2, SPNG_COLOR_TYPE_GRAYSCALE, 16, host_order(c.samples), {}});
        auto image = load_gray_image(path("gray16.png").string());
        ASSERT_TRUE(image) << c.name << ": " << image.error().message();
        EXPECT_EQ(image->data(), c.expected) << c.name;
    }
}

TEST_F(LoadGrayImage, SixteenBitColourBecomesLuminanceBeforeTheReduction) {
    // 12-bit RGB with alpha: luma (77 R + 150 G + 29 B + 128) >> 8 at 16 bits, then >> 4 as
    // the brightest luma, 4095, has 12 bits.
    const std::vector<std::uint16_t> rgba = {4095, 4095, 4095, 9, 4095, 0, 0, 65535, 0, 4095, 0, 0, 100, 200, 300, 7};
    write_png(path("rgba16.png"), {4, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, host_order(rgba), {}});
    auto image = load_gray_image(path("rgba16.png").string());
    ASSERT_TRUE(image) << image.error().message();
    // 4095; (77 * 4095 + 128) >> 8 = 1232; (150 * 4095 + 128) >> 8 = 2399;
    // (7700 + 30000 + 8700 + 128) >> 8 = 181; each >> 4.
    EXPECT_EQ(image->data(), (Bytes{255, 77, 149, 11}));
}

TEST_F(LoadGrayImage, JpegLoadsAsLuminance) {
    // Flat images survive JPEG coding at quality 100 up to rounding.
    const std::uint32_t w = 16, h = 8;
    write_jpeg(path("gray.jpg"), w, h, 1, Bytes(w * h, 100));
    const Rgb colour{180, 40, 220};
    Bytes rgb;
    for (std::uint32_t i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {colour.r, colour.g, colour.b});
    write_jpeg(path("rgb.jpeg"), w, h, 3, rgb);

    auto gray = load_gray_image(path("gray.jpg").string());
    ASSERT_TRUE(gray) << gray.error().message();
    EXPECT_EQ(gray->width(), w);
    EXPECT_EQ(gray->height(), h);
    // Tolerance 1 covers JPEG rounding of the flat gray value 100.
    for (std::uint8_t v : gray->data()) EXPECT_NEAR(v, 100, 1);

    auto colour_image = load_gray_image(path("rgb.jpeg").string());
    ASSERT_TRUE(colour_image) << colour_image.error().message();
    EXPECT_EQ(colour_image->data().size(), std::size_t{w} * h);
    // The colour file also passes through libjpeg's colour conversion, so the tolerance against
    // BT.601 is 2 rather than 1.
    for (std::uint8_t v : colour_image->data()) EXPECT_NEAR(v, bt601(colour), 2);
}

TEST_F(LoadGrayImage, ExtensionCaseIsIgnored) {
    const Bytes pixels = write_gray_png(path("upper.PNG"));
    auto png = load_gray_image(path("upper.PNG").string());
    ASSERT_TRUE(png) << png.error().message();
    EXPECT_EQ(png->data(), pixels);

    write_jpeg(path("upper.JpEg"), 8, 8, 1, Bytes(64, 50));
    auto jpeg = load_gray_image(path("upper.JpEg").string());
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    EXPECT_EQ(jpeg->width(), 8u);
}

TEST_F(LoadGrayImage, ByExtensionTheFormatComesFromTheNameNotTheContent) {
    // With the extension rule the PNG content is never looked at: an unknown extension, a `.png`
    // that is not the last extension, or no extension at all each give UnknownFormat.
    for (const char* name : {"image.bmp", "image.png.txt", "no_extension"}) {
        write_gray_png(path(name));
        EXPECT_EQ(load_error(path(name)).rfind("image io error: the image format could not be determined", 0), 0u) << name;
        EXPECT_EQ(load_cause(path(name), FormatBy::Extension).first, err::ImageIo::Cause::UnknownFormat) << name;
    }
    write_gray_png(path("png_named.jpg"));
    // A `.jpg` name sends PNG bytes to the JPEG decoder, whose error carries its own prefix.
    EXPECT_EQ(load_error(path("png_named.jpg")).rfind("image io error: JPEG decoder: ", 0), 0u);
}

TEST_F(LoadGrayImage, ByContentTheNameDoesNotMatter) {
    const Bytes pixels = write_gray_png(path("png_named.jpg"));
    write_jpeg(path("jpeg_named.png"), 8, 8, 1, Bytes(64, 50));
    write_gray_png(path("no_extension"));
    for (const char* name : {"png_named.jpg", "no_extension"}) {
        auto png = load_gray_image(path(name).string(), FormatBy::Content);
        ASSERT_TRUE(png) << name << ": " << png.error().message();
        EXPECT_EQ(png->data(), pixels) << name;
    }
    auto jpeg = load_gray_image(path("jpeg_named.png").string(), FormatBy::Content);
    ASSERT_TRUE(jpeg) << jpeg.error().message();
    for (std::uint8_t v : jpeg->data()) EXPECT_NEAR(v, 50, 1);

    // Neither signature, however short, and whatever the name says.
    for (const Bytes& bytes : {Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x89, 'P', 'N', 'G'}, Bytes{0xff, 0xd8}, Bytes{}}) {
        write_all(path("other.png"), bytes);
        EXPECT_EQ(load_error(path("other.png"), FormatBy::Content), "image io error: not a PNG or JPEG file");
        EXPECT_EQ(load_cause(path("other.png"), FormatBy::Content).first, err::ImageIo::Cause::UnknownFormat);
    }
}

TEST_F(LoadGrayImage, OperatingSystemErrorsCarryTheirNumber) {
    // The message holds the system's text and the errno value; on Linux ENOENT is 2 and EISDIR is
    // 21.
    EXPECT_EQ(load_error(path("missing.png")), "image io error: No such file or directory (os error 2)");
    fs::create_directory(path("folder.png"));
    EXPECT_EQ(load_error(path("folder.png")), "image io error: Is a directory (os error 21)");
    // A name with an embedded NUL byte cannot reach the OS, so it is refused as BadPath with error
    // number 0.
    EXPECT_EQ(load_error(path("gray.png").string() + std::string(1, '\0') + ".png"),
              "image io error: file name contains a NUL byte");
    using enum err::ImageIo::Cause;
    write_gray_png(path("plain.png"));
    for (FormatBy by : {FormatBy::Extension, FormatBy::Content}) {
        EXPECT_EQ(load_cause(path("missing.png"), by), std::make_pair(Os, ENOENT));
        EXPECT_EQ(load_cause(path("folder.png"), by), std::make_pair(Os, EISDIR));
        // Using a regular file as a directory gives ENOTDIR under both format rules.
        EXPECT_EQ(load_cause(path("plain.png") / "inside.png", by), std::make_pair(Os, ENOTDIR));
        EXPECT_EQ(load_cause(path("gray.png").string() + std::string(1, '\0') + ".png", by), std::make_pair(BadPath, 0));
    }
}

TEST_F(LoadGrayImage, TruncatedFilesFail) {
    write_png(path("full.png"), {64, 64, SPNG_COLOR_TYPE_GRAYSCALE, 8, gray_ramp(64 * 64), {}});
    write_jpeg(path("full.jpg"), 64, 64, 1, gray_ramp(64 * 64));
    for (const char* name : {"full.png", "full.jpg"}) {
        Bytes bytes = read_all(path(name));
        ASSERT_GT(bytes.size(), 100u);
        // Each 64 x 64 file is cut to half its size, to 20 bytes, and to nothing.
        for (std::size_t keep : {bytes.size() / 2, std::size_t{20}, std::size_t{0}}) {
            // The name keeps the original extension, e.g. `cut_20.png`, so the extension rule
            // still picks the intended decoder.
            const std::string cut = std::string("cut_") + std::to_string(keep) + fs::path(name).extension().string();
            write_all(path(cut), Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep)));
            const std::string message = load_error(path(cut));
            EXPECT_EQ(message.rfind("image io error: ", 0), 0u) << cut << ": " << message;
            // Messages must be a single line, whatever the decoder reported.
            EXPECT_EQ(message.find('\n'), std::string::npos) << cut;
            // Cut inside the signature, the bytes are no format at all.
            const auto expected = keep < 8 ? err::ImageIo::Cause::UnknownFormat : err::ImageIo::Cause::BadData;
            EXPECT_EQ(load_cause(path(cut), FormatBy::Content).first, expected) << cut;
        }
    }
}

// A gray progressive script: the DC scan, then every AC coefficient in its own scan, at
// reduced precision and, when `refine`, again at full precision: 64 or 127 scans.
std::vector<jpeg_scan_info> one_scan_per_coefficient(bool refine) {
    // Fields are component count, component index, Ss, Se, Ah, Al. The first scan is DC only
    // (0..0); each AC scan covers one coefficient k..k, with Al = 1 when a refinement pass
    // follows.
    std::vector<jpeg_scan_info> scans = {{1, {0}, 0, 0, 0, 0}};
    for (int k = 1; k < 64; ++k) scans.push_back({1, {0}, k, k, 0, refine ? 1 : 0});
    if (refine)
        for (int k = 1; k < 64; ++k) scans.push_back({1, {0}, k, k, 1, 0});
    return scans;
}

// 64 scans load; 127 scans exceed the 100-scan limit.
TEST_F(LoadGrayImage, JpegsWithMoreThanAHundredScansAreRefused) {
    write_jpeg(path("64.jpg"), 32, 32, 1, gray_ramp(32 * 32), one_scan_per_coefficient(false));
    write_jpeg(path("127.jpg"), 32, 32, 1, gray_ramp(32 * 32), one_scan_per_coefficient(true));
    auto fine = load_gray_image(path("64.jpg").string());
    ASSERT_TRUE(fine) << fine.error().message();
    EXPECT_EQ(fine->width(), 32u);
    auto refused = load_gray_image(path("127.jpg").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "image io error: JPEG decoder: more than 100 scans");
    EXPECT_EQ(load_cause(path("127.jpg"), FormatBy::Content).first, err::ImageIo::Cause::TooLarge);
}

TEST_F(LoadGrayImage, AbsurdSizesAreRefusedBeforeDecoding) {
    // 60000 x 60000 = 3,600,000,000 pixels, far past the limit of 67,108,864 (8192 x 8192), and
    // only the header is present.
    write_all(path("huge.png"), png_header_only(60000, 60000));
    EXPECT_EQ(load_error(path("huge.png")), "image io error: image of 60000 x 60000 pixels exceeds the limit of 67108864 pixels");
    // A width of 0x7fffffff is refused by the PNG decoder itself, yet the cause still counts as
    // TooLarge below.
    write_all(path("too_wide.png"), png_header_only(0x7fffffff, 1));
    EXPECT_EQ(load_error(path("too_wide.png")).rfind("image io error: PNG decoder: ", 0), 0u);
    // 8192 x 8192 16-bit RGBA in 33 bytes: refused before its 256 MiB of RGBA are allocated.
    write_all(path("short.png"), png_header_only(8192, 8192, 16, 6));
    // 33 bytes = 8 signature + 4 length + 4 type + 13 IHDR data + 4 CRC, with no image data at
    // all.
    EXPECT_EQ(load_error(path("short.png")), "image io error: PNG decoder: 33 bytes cannot hold the pixels of a 8192 x 8192 image");

    // A real JPEG whose frame header is patched to claim 60000 x 60000 pixels.
    write_jpeg(path("small.jpg"), 8, 8, 1, Bytes(64, 10));
    Bytes jpeg = read_all(path("small.jpg"));
    bool patched = false;
    // `i + 8 < size` keeps every patched byte inside the buffer; `patched` stops after the first
    // frame header.
    for (std::size_t i = 0; i + 8 < jpeg.size() && !patched; ++i) {
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {  // baseline frame header
            // After FF C0 come a 2-byte length and a 1-byte precision, then big-endian height and
            // width; 0xEA60 = 234 x 256 + 96 = 60000.
            jpeg[i + 5] = 0xea, jpeg[i + 6] = 0x60;      // height 60000
            jpeg[i + 7] = 0xea, jpeg[i + 8] = 0x60;      // width 60000
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    write_all(path("huge.jpg"), jpeg);
    EXPECT_EQ(load_error(path("huge.jpg")),
              "image io error: image of 60000 x 60000 pixels exceeds the limit of 67108864 pixels");
    using enum err::ImageIo::Cause;
    for (const char* name : {"huge.png", "huge.jpg", "too_wide.png"})
        EXPECT_EQ(load_cause(path(name), FormatBy::Content).first, TooLarge) << name;
    // The short PNG is within the pixel limit, so the missing pixel data makes it BadData, not
    // TooLarge.
    EXPECT_EQ(load_cause(path("short.png"), FormatBy::Content).first, BadData);
}

TEST(OwnedFromDynamicImage, ValidatesTheBufferAgainstTheSize) {
    // The argument is buffer, width, height. The buffer must hold exactly width x height bytes: 6
    // passes with stride 3, 5 is too small, and 7 as well as a zero width are reported as invalid
    // dimensions.
    auto ok = owned_image_from_decoded({Bytes(6, 1), 3, 2});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->stride(), 3u);
    EXPECT_EQ(owned_image_from_decoded({Bytes(5), 3, 2}).error().message(), "buffer too small: needed=6 got=5");
    EXPECT_EQ(owned_image_from_decoded({Bytes(7), 3, 2}).error().message(), "invalid dimensions: width=3 height=2");
    EXPECT_EQ(owned_image_from_decoded({Bytes{}, 0, 2}).error().message(), "invalid dimensions: width=0 height=2");
}

}  // namespace
}  // namespace quillet
