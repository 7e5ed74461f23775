// Byte-level DER pieces shared by the tree and flat halves: identifier and
// length octets, minimal INTEGER contents and their decoding. Pure functions
// over byte views, bounds-checked, usable without any tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qngss::der {

struct Header {
    std::uint32_t cls = 0;
    bool constructed = false;
    std::uint32_t tag = 0;
    std::uint64_t length = 0;      // contents octets
    std::size_t headerLength = 0;  // identifier plus length octets
};

enum class HeaderError {
    kTruncated,  // fewer than two octets, or the length octets run out
    kBadTag,     // high-tag digits leave no length octet, or the tag exceeds 32 bits
    kTooLong,    // contents longer than the octets after the header
};

// Identifier octets for class, constructed flag and tag.
void AppendIdentifier(std::vector<std::uint8_t>& out, std::uint32_t cls, bool constructed,
                      std::uint32_t tag);
// Length octets in the shortest definite form.
void AppendLength(std::vector<std::uint8_t>& out, std::uint64_t length);
// Number of identifier plus length octets.
std::size_t HeaderSize(std::uint32_t tag, std::uint64_t length);
// Identifier and length octets written at the start of `out`, for encoders
// that size a whole element first and fill one buffer in place. Returns the
// number of octets written (HeaderSize(tag, length)), or 0 when `out` is too
// short, in which case nothing is written.
std::size_t WriteHeader(std::span<std::uint8_t> out, std::uint32_t cls, bool constructed,
                        std::uint32_t tag, std::uint64_t length);

// Minimal two's-complement big-endian contents of a value (1-8 octets).
std::vector<std::uint8_t> IntegerContents(std::int64_t value);
std::size_t IntegerContentsSize(std::int64_t value);
// The same contents written at the start of `out`; returns the number of
// octets written, or 0 (nothing written) when `out` is too short.
std::size_t WriteIntegerContents(std::span<std::uint8_t> out, std::int64_t value);

// INTEGER contents to a value: empty contents or more than eight significant
// octets give nullopt.
std::optional<std::int64_t> DecodeInteger(std::span<const std::uint8_t> contents);

// Reads one header at the start of `in`. The length may use up to eight
// length octets and must fit inside `in` after the header. The indefinite
// form (0x80) reads as length 0.
struct HeaderResult {
    std::optional<Header> header;
    HeaderError error = HeaderError::kTruncated;
};
HeaderResult ReadHeader(std::span<const std::uint8_t> in);

}  // namespace qngss::der
