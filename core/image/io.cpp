#include "core/image/io.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <jerror.h>
#include <spng.h>

#include "core/util/interrupt.hpp"

namespace quillet {

namespace {

// Ancillary PNG chunks (text, ICC profiles, ...) are held in memory while decoding; a file
// may not make the decoder keep more than this. Pixel data is streamed and not counted here.
constexpr std::size_t kPngChunkLimit = std::size_t{16} << 20;
constexpr std::size_t kPngChunkCacheLimit = std::size_t{64} << 20;
// Working memory libjpeg may take beyond the output (coefficient buffers of progressive files).
constexpr long kJpegMemoryLimit = 512L << 20;

using Cause = err::ImageIo::Cause;

std::unexpected<QuilletError> image_io(Cause cause, std::string reason) {
    return fail(err::ImageIo{std::move(reason), cause});
}

// The operating system's message followed by the error number, e.g.
// "No such file or directory (os error 2)".
std::unexpected<QuilletError> os_failure(int code) {
    return fail(err::ImageIo{std::generic_category().message(code) + " (os error " + std::to_string(code) + ")", Cause::Os, code});
}

std::optional<ImageFormat> format_from_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == ".png") return ImageFormat::Png;
    if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::Jpeg;
    return std::nullopt;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result<File> open_for_reading(const std::string& path) {
    // The C library would silently open the shorter name up to the first NUL.
    if (path.find('\0') != std::string::npos) return image_io(Cause::BadPath, "file name contains a NUL byte");
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return os_failure(errno);
    // A directory opens fine but fails on the first read with a less helpful message.
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0) return os_failure(errno);
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    return file;
}

Status check_pixel_count(std::uint64_t width, std::uint64_t height) {
    if (width * height <= kMaxLoadPixels) return {};
    return image_io(Cause::TooLarge, "image of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels exceeds the limit of " + std::to_string(kMaxLoadPixels) + " pixels");
}

// ITU-R BT.601 luma in 8-bit fixed point, at the samples' own depth. The weights sum to 256,
// so R = G = B = v gives v. One or two channels are gray (with alpha), three or four colour.
template <class Sample>
std::vector<std::uint16_t> luma_of(const std::vector<Sample>& samples, std::size_t channels) {
    std::vector<std::uint16_t> luma(samples.size() / channels);
    for (std::size_t i = 0; i < luma.size(); ++i) {
        const Sample* px = samples.data() + channels * i;
        if (channels < 3) {
            luma[i] = px[0];
        } else {
            const std::uint32_t r = px[0], g = px[1], b = px[2];
            luma[i] = static_cast<std::uint16_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
        }
    }
    return luma;
}

// Keeps the eight most significant bits the brightest value uses: a 12-bit image in a 16-bit
// file keeps its top 8 bits rather than the 4 a plain high byte would leave; values below 256
// pass unchanged.
std::vector<std::uint8_t> reduce_to_8_bits(const std::vector<std::uint16_t>& luma) {
    const std::uint16_t brightest = luma.empty() ? 0 : *std::max_element(luma.begin(), luma.end());
    const int shift = std::max(0, std::bit_width(brightest) - 8);
    std::vector<std::uint8_t> out(luma.size());
    for (std::size_t i = 0; i < luma.size(); ++i) out[i] = static_cast<std::uint8_t>(luma[i] >> shift);
    return out;
}

std::unexpected<QuilletError> png_error(int code) {
    const bool too_large = code == SPNG_EMEM || code == SPNG_ECHUNK_LIMITS || code == SPNG_EUSER_WIDTH ||
                           code == SPNG_EUSER_HEIGHT;
    return image_io(too_large ? Cause::TooLarge : Cause::BadData, std::string("PNG decoder: ") + spng_strerror(code));
}

// The bytes from the stream's position to its end, when it can seek. A stream that cannot
// seek back is left at its end, where the decoder then fails.
std::optional<std::uint64_t> bytes_left(std::FILE* file) {
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
    const long end = std::ftell(file);
    if (std::fseek(file, here, SEEK_SET) != 0 || end < here) return std::nullopt;
    return static_cast<std::uint64_t>(end - here);
}

// Samples a pixel of the file's own layout holds (a palette index is one).
std::size_t png_channels(std::uint8_t colour_type) {
    switch (colour_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
        default: return 1;
    }
}

// Deflate expands at most 1032 times (zlib's documented limit), so a file shorter than its
// rows' bytes / 1032 cannot hold its pixels. Refusing it here keeps a few hundred bytes that
// declare a large image from allocating its whole buffer before failing.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

Status check_png_has_room(const spng_ihdr& ihdr, std::optional<std::uint64_t> file_bytes) {
    if (!file_bytes) return {};
    const std::uint64_t channels = png_channels(ihdr.color_type);
    const std::uint64_t row_bytes = (std::uint64_t{ihdr.width} * channels * ihdr.bit_depth + 7) / 8;
    if (*file_bytes * kMaxDeflateRatio >= row_bytes * ihdr.height) return {};
    return image_io(Cause::BadData, "PNG decoder: " + std::to_string(*file_bytes) + " bytes cannot hold the pixels of a " +
                    std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) + " image");
}

// Layouts of up to 8 bits (gray, gray + alpha, RGB, RGBA, palette; 1 to 8 bits) are expanded
// by the decoder to 8-bit RGBA. A 16-bit file (never a palette) is read in its own layout, in
// host order, at most 8 bytes a pixel, so that no sample loses its low byte before the
// reduction to 8 bits.
template <class Sample>
Result<std::vector<Sample>> decode_png_samples(spng_ctx* ctx, int format) {
    std::size_t len = 0;
    if (int rc = spng_decoded_image_size(ctx, format, &len)) return png_error(rc);
    std::vector<Sample> samples(len / sizeof(Sample));
    if (int rc = spng_decode_image(ctx, samples.data(), len, format, 0)) return png_error(rc);
    return samples;
}

Result<std::vector<std::uint16_t>> decode_png_luma(spng_ctx* ctx, const spng_ihdr& ihdr) {
    if (ihdr.bit_depth == 16) {
        const auto samples = QUILLET_TRY(decode_png_samples<std::uint16_t>(ctx, SPNG_FMT_PNG));
        return luma_of(samples, png_channels(ihdr.color_type));
    }
    const auto samples = QUILLET_TRY(decode_png_samples<std::uint8_t>(ctx, SPNG_FMT_RGBA8));
    return luma_of(samples, 4);
}

Result<LumaImage> decode_png(std::FILE* file) {
    const std::optional<std::uint64_t> file_bytes = bytes_left(file);
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) throw std::bad_alloc();
    constexpr auto kMaxSide = static_cast<std::uint32_t>(kMaxLoadPixels);
    if (int rc = spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide)) return png_error(rc);
    if (int rc = spng_set_chunk_limits(ctx.get(), kPngChunkLimit, kPngChunkCacheLimit)) return png_error(rc);
    if (int rc = spng_set_png_file(ctx.get(), file)) return png_error(rc);

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return png_error(rc);
    QUILLET_TRY(check_pixel_count(ihdr.width, ihdr.height));
    QUILLET_TRY(check_png_has_room(ihdr, file_bytes));

    const auto luma = QUILLET_TRY(decode_png_luma(ctx.get(), ihdr));
    return LumaImage{reduce_to_8_bits(luma), ihdr.width, ihdr.height};
}

// libjpeg reports fatal errors through error_exit, which must not return; it jumps back into
// run_jpeg_decode instead. The manager must be the first member: libjpeg hands back its address.
struct JpegErrorJump {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    Cause cause;
    bool interrupted;
};

// Lives in the caller's frame so that nothing the jump skips over has a destructor to run.
struct JpegSession {
    jpeg_decompress_struct cinfo;
    JpegErrorJump err;
    jpeg_progress_mgr progress;
};

// A progressive JPEG may hold any number of scans, each a pass over all its coefficients;
// encoders write about ten. More are refused, which bounds the work one small file can cause.
constexpr int kMaxJpegScans = 100;

// Called by libjpeg as it works: stops files with too many scans, and calls that are asked
// to stop (Ctrl-C).
void jpeg_check_progress(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorJump*>(cinfo->err);
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
        err->cause = Cause::TooLarge;
        std::snprintf(err->message, sizeof err->message, "more than 100 scans");
    } else if (interrupt::interrupted()) {
        err->interrupted = true;
    } else {
        return;
    }
    std::longjmp(err->jump, 1);
}

// Beyond the memory limit is a file too large for the loader; any other failure is bad data.
[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorJump*>(cinfo->err);
    const int code = cinfo->err->msg_code;
    err->cause = code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE ? Cause::TooLarge : Cause::BadData;
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (level -1) mean corrupt or truncated data, which libjpeg would otherwise patch over
// with gray pixels: refuse the file instead. Trace messages (level >= 0) are ignored.
void jpeg_emit_message(j_common_ptr cinfo, int level) {
    if (level < 0) jpeg_error_exit(cinfo);
}

enum class JpegOutcome { Decoded, TooLarge, Failed };

// Decodes into `out`. TooLarge leaves only out.width and out.height set; Failed leaves the
// reason in s.err (or s.err.interrupted set). No object with a destructor may be alive across a libjpeg call
// here, since a jump back to setjmp would skip it.
JpegOutcome run_jpeg_decode(JpegSession& s, std::FILE* file, LumaImage& out) {
    s.cinfo.err = jpeg_std_error(&s.err.mgr);
    s.err.mgr.error_exit = jpeg_error_exit;
    s.err.mgr.emit_message = jpeg_emit_message;
    if (setjmp(s.err.jump)) {
        jpeg_destroy_decompress(&s.cinfo);
        return JpegOutcome::Failed;
    }
    jpeg_create_decompress(&s.cinfo);
    s.cinfo.mem->max_memory_to_use = kJpegMemoryLimit;
    s.progress.progress_monitor = jpeg_check_progress;
    s.cinfo.progress = &s.progress;
    jpeg_stdio_src(&s.cinfo, file);
    jpeg_read_header(&s.cinfo, TRUE);
    out.width = s.cinfo.image_width;
    out.height = s.cinfo.image_height;
    const std::uint64_t pixels = std::uint64_t{out.width} * out.height;
    if (pixels > kMaxLoadPixels) {
        jpeg_destroy_decompress(&s.cinfo);
        return JpegOutcome::TooLarge;
    }
    s.cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&s.cinfo);
    try {
        out.pixels.resize(pixels);
    } catch (...) {
        jpeg_destroy_decompress(&s.cinfo);
        throw;
    }
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + std::size_t{s.cinfo.output_scanline} * out.width;
        jpeg_read_scanlines(&s.cinfo, &row, 1);
    }
    // Every row is in; whatever follows the last scan (normally just the end marker) is not read.
    jpeg_destroy_decompress(&s.cinfo);
    return JpegOutcome::Decoded;
}

Result<LumaImage> decode_jpeg(std::FILE* file) {
    auto session = std::make_unique<JpegSession>();  // zeroed: destroying it is safe at any point
    LumaImage out;
    switch (run_jpeg_decode(*session, file, out)) {
        case JpegOutcome::Decoded: return out;
        case JpegOutcome::TooLarge: return std::unexpected(check_pixel_count(out.width, out.height).error());
        case JpegOutcome::Failed: break;
    }
    if (session->err.interrupted) return fail(err::Interrupted{});
    return image_io(session->err.cause, std::string("JPEG decoder: ") + session->err.message);
}

Result<LumaImage> decode_stream(std::FILE* file, ImageFormat format) {
    return format == ImageFormat::Png ? decode_png(file) : decode_jpeg(file);
}

// The format the stream's next bytes announce; the stream is put back where it was.
Result<ImageFormat> format_from_content(std::FILE* file) {
    constexpr std::array<std::uint8_t, 8> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    constexpr std::array<std::uint8_t, 3> kJpeg = {0xff, 0xd8, 0xff};
    std::array<std::uint8_t, 8> head{};
    const std::size_t got = std::fread(head.data(), 1, head.size(), file);
    if (std::ferror(file)) return os_failure(errno);
    if (std::fseek(file, -static_cast<long>(got), SEEK_CUR) != 0) return os_failure(errno);
    if (got >= kPng.size() && std::equal(kPng.begin(), kPng.end(), head.begin())) return ImageFormat::Png;
    if (got >= kJpeg.size() && std::equal(kJpeg.begin(), kJpeg.end(), head.begin())) return ImageFormat::Jpeg;
    return image_io(Cause::UnknownFormat, "not a PNG or JPEG file");
}

Result<ImageFormat> format_of(std::FILE* file, const std::string& path, FormatBy by) {
    if (by == FormatBy::Content) return format_from_content(file);
    if (auto format = format_from_extension(path)) return *format;
    return image_io(Cause::UnknownFormat,
                    "the image format could not be determined from the file extension (expected .png, .jpg or .jpeg)");
}

Result<LumaImage> decode_file(const std::string& path, FormatBy by) {
    const File file = QUILLET_TRY(open_for_reading(path));
    const ImageFormat format = QUILLET_TRY(format_of(file.get(), path, by));
    return decode_stream(file.get(), format);
}

}  // namespace

Result<OwnedImage> owned_image_from_decoded(LumaImage image) {
    return OwnedImage::create(std::move(image.pixels), image.width, image.height);
}

Result<OwnedImage> decode_gray_image(std::FILE* file, ImageFormat format) {
    return owned_image_from_decoded(QUILLET_TRY(decode_stream(file, format)));
}

Result<OwnedImage> load_gray_image(const std::string& path, FormatBy by) {
    return owned_image_from_decoded(QUILLET_TRY(decode_file(path, by)));
}

}  // namespace quillet
