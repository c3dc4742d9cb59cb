// The library's single error type. Every fallible operation returns Result<T>;
// the display texts are what a Python caller sees, so they are fixed.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quillet {

namespace err {
struct InvalidDimensions { std::size_t width, height; };
struct InvalidStride { std::size_t width, stride; };
struct BufferTooSmall { std::size_t needed, got; };
struct RoiOutOfBounds { std::size_t x, y, width, height, img_width, img_height; };
struct DegenerateTemplate { std::string_view reason; };
struct InvalidAngleGrid { std::string_view reason; };
struct IndexOutOfBounds { std::size_t index, len; std::string_view context; };
struct NoCandidates { std::string_view reason; };
struct RotationUnavailable { std::string_view reason; };
// Why a file could not be read, so that callers choose their reaction without reading the
// reason: the operating system refused (os_error holds its errno), the path cannot name a file,
// the bytes are no format the loader knows, they are not a valid image of their format, or the
// image is beyond the loader's limits.
struct ImageIo {
    enum class Cause { Os, BadPath, UnknownFormat, BadData, TooLarge };
    std::string reason;
    Cause cause;
    int os_error = 0;
};
struct InvalidConfig { std::string_view reason; };
// A long call stopped on request (see core/util/interrupt.hpp).
struct Interrupted {};
// A search that passed its deadline (ScanParams::deadline).
struct TimedOut {};
// A template mask that keeps too few pixels to match with.
struct SparseMask { std::size_t counted, needed; };
// A search asked for what its model or scene cannot give (a region no placement's centre lies
// in, scales that leave too few counted pixels, a canvas beyond the image limits); the reason
// names the values.
struct InvalidRequest { std::string reason; };
}  // namespace err

// Fixed-text fields must point at strings that live for the whole program (literals).
struct QuilletError {
    using Kind = std::variant<err::InvalidDimensions, err::InvalidStride, err::BufferTooSmall,
                              err::RoiOutOfBounds, err::DegenerateTemplate, err::InvalidAngleGrid,
                              err::IndexOutOfBounds, err::NoCandidates, err::RotationUnavailable,
                              err::ImageIo, err::InvalidConfig, err::Interrupted, err::TimedOut, err::SparseMask,
                              err::InvalidRequest>;
    Kind kind;

    template <class K>
    bool is() const { return std::holds_alternative<K>(kind); }
    template <class K>
    const K& as() const { return std::get<K>(kind); }

    // The user-visible display text.
    std::string message() const;
    // Kind name followed by its fields, for fatal internal error messages.
    std::string debug() const;
};

template <class T>
using Result = std::expected<T, QuilletError>;
using Status = Result<void>;

template <class K>
std::unexpected<QuilletError> fail(K kind) {
    return std::unexpected(QuilletError{QuilletError::Kind{std::move(kind)}});
}

// The value of `expr`, a Result<T> (nothing, for a Status), or else a return of its error from
// the enclosing function, which returns a Result or a Status:
//     const PoseGrid grid = QUILLET_TRY(PoseGrid::create(-180.0f, 180.0f, step));
//     QUILLET_TRY(config.validate());
// A temporary or std::move(result) gives up its value; a named result is copied from. A GNU
// statement expression, which GCC and clang both accept; a lambda that uses it needs a declared
// Result return type.
#define QUILLET_TRY(expr)                                                            \
    ({                                                                               \
        auto&& quillet_try_result = (expr);                                          \
        if (!quillet_try_result) return std::unexpected(quillet_try_result.error()); \
        *std::forward<decltype(quillet_try_result)>(quillet_try_result);             \
    })

// A broken internal invariant that valid inputs cannot produce: report and abort.
[[noreturn]] void fatal(std::string_view message);

// Unwraps a result whose failure would be a broken invariant.
template <class T>
T expect_ok(Result<T> r, std::string_view message) {
    if (!r) fatal(std::string(message) + ": " + r.error().debug());
    return std::move(*r);
}

}  // namespace quillet
