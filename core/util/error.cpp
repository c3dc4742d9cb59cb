/*
 * Renders a QuilletError in two ways. message() gives the user-visible text and debug() gives the
 * kind name with named fields. Both apply std::visit to a set of lambdas, one for each alternative
 * of the error variant. fatal prints a message to stderr and aborts.
 */
#include "core/util/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace quillet {

namespace {

// Merges the lambdas' call operators into one overload set, so std::visit picks the lambda by the
// alternative's type. A kind with no lambda does not compile.
template <class... Fs>
struct Overloaded : Fs... { using Fs::operator()...; };

// Every enumerator returns; only a value outside the enumeration reaches fatal.
const char* cause_name(err::ImageIo::Cause cause) {
    switch (cause) {
        case err::ImageIo::Cause::Os: return "Os";
        case err::ImageIo::Cause::BadPath: return "BadPath";
        case err::ImageIo::Cause::UnknownFormat: return "UnknownFormat";
        case err::ImageIo::Cause::BadData: return "BadData";
        case err::ImageIo::Cause::TooLarge: return "TooLarge";
    }
    fatal("every cause has a name");
}

}  // namespace

// Each string_view field is turned into std::string before concatenation. Every lambda returns
// std::string, because std::visit needs one result type for all alternatives.
std::string QuilletError::message() const {
    return std::visit(
        Overloaded{
            [](const err::InvalidDimensions& e) { return "invalid dimensions: width=" + std::to_string(e.width) + " height=" + std::to_string(e.height); },
            [](const err::InvalidStride& e) { return "invalid stride: width=" + std::to_string(e.width) + " stride=" + std::to_string(e.stride); },
            [](const err::BufferTooSmall& e) { return "buffer too small: needed=" + std::to_string(e.needed) + " got=" + std::to_string(e.got); },
            [](const err::RoiOutOfBounds& e) {
                // Fields keep the kind's declaration order: position, size, then the image's size.
                return "roi out of bounds: x=" + std::to_string(e.x) + " y=" + std::to_string(e.y) +
                       " width=" + std::to_string(e.width) + " height=" + std::to_string(e.height) +
                       " img_width=" + std::to_string(e.img_width) + " img_height=" + std::to_string(e.img_height);
            },
            [](const err::DegenerateTemplate& e) { return "degenerate template: " + std::string(e.reason); },
            [](const err::InvalidAngleGrid& e) { return "invalid angle grid: " + std::string(e.reason); },
            [](const err::IndexOutOfBounds& e) {
                return "index out of bounds: " + std::string(e.context) + " index=" + std::to_string(e.index) + " len=" + std::to_string(e.len);
            },
            [](const err::NoCandidates& e) { return "no candidates: " + std::string(e.reason); },
            [](const err::RotationUnavailable& e) { return "rotation unavailable: " + std::string(e.reason); },
            [](const err::ImageIo& e) { return "image io error: " + e.reason; },
            [](const err::InvalidConfig& e) { return "invalid config: " + std::string(e.reason); },
            [](const err::Interrupted&) { return std::string("interrupted"); },
            [](const err::TimedOut&) { return std::string("timed out"); },
            [](const err::SparseMask& e) {
                return "the mask keeps " + std::to_string(e.counted) + " template pixels; at least " + std::to_string(e.needed) +
                       " must count";
            },
            [](const err::InvalidRequest& e) { return e.reason; },
        },
        kind);
}

std::string QuilletError::debug() const {
    // Formats a size_t field as a decimal number.
    auto n = [](std::size_t v) { return std::to_string(v); };
    // Wraps text in double quotes; quotes inside the text are not escaped.
    auto q = [](std::string_view v) {
        std::string s(1, '"');
        s.append(v);
        s.push_back('"');
        return s;
    };
    return std::visit(
        Overloaded{
            [&](const err::InvalidDimensions& e) { return "InvalidDimensions { width: " + n(e.width) + ", height: " + n(e.height) + " }"; },
            [&](const err::InvalidStride& e) { return "InvalidStride { width: " + n(e.width) + ", stride: " + n(e.stride) + " }"; },
            [&](const err::BufferTooSmall& e) { return "BufferTooSmall { needed: " + n(e.needed) + ", got: " + n(e.got) + " }"; },
            [&](const err::RoiOutOfBounds& e) {
                return "RoiOutOfBounds { x: " + n(e.x) + ", y: " + n(e.y) + ", width: " + n(e.width) + ", height: " + n(e.height) +
                       ", img_width: " + n(e.img_width) + ", img_height: " + n(e.img_height) + " }";
            },
            [&](const err::DegenerateTemplate& e) { return "DegenerateTemplate { reason: " + q(e.reason) + " }"; },
            [&](const err::InvalidAngleGrid& e) { return "InvalidAngleGrid { reason: " + q(e.reason) + " }"; },
            [&](const err::IndexOutOfBounds& e) {
                // In debug output, the context follows index and len, while the message text puts
                // it first.
                return "IndexOutOfBounds { index: " + n(e.index) + ", len: " + n(e.len) + ", context: " + q(e.context) + " }";
            },
            [&](const err::NoCandidates& e) { return "NoCandidates { reason: " + q(e.reason) + " }"; },
            [&](const err::RotationUnavailable& e) { return "RotationUnavailable { reason: " + q(e.reason) + " }"; },
            [&](const err::ImageIo& e) {
                // Shows the cause by enumerator name and the raw errno, which is 0 unless set.
                return "ImageIo { reason: " + q(e.reason) + ", cause: " + cause_name(e.cause) + ", os_error: " +
                       std::to_string(e.os_error) + " }";
            },
            [&](const err::InvalidConfig& e) { return "InvalidConfig { reason: " + q(e.reason) + " }"; },
            [&](const err::Interrupted&) { return std::string("Interrupted"); },
            [&](const err::TimedOut&) { return std::string("TimedOut"); },
            [&](const err::SparseMask& e) { return "SparseMask { counted: " + n(e.counted) + ", needed: " + n(e.needed) + " }"; },
            [&](const err::InvalidRequest& e) { return "InvalidRequest { reason: " + q(e.reason) + " }"; },
        },
        kind);
}

void fatal(std::string_view message) {
    // The precision argument prints exactly message.size() bytes, since a string_view need not end
    // in a terminator.
    std::fprintf(stderr, "quillet: fatal internal error: %.*s\n", static_cast<int>(message.size()), message.data());
    // Aborts without unwinding, so no destructors run.
    std::abort();
}

}  // namespace quillet
