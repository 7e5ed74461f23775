// Building a DER wrap token in place: the protection step writes the message
// part straight into the token's allocation, then the elements around it are
// written. The result is byte for byte what Qnat_ASN1_EncodeWrapToken makes
// of the same pieces (that encoder is built on these two functions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qngss/qn2_token_hdr.h"

namespace qnat {

// Where the pieces of a wrap token lie. A MAC or tag of length 0 is left out.
struct WrapTokenLayout {
    std::size_t total = 0;       // the whole token
    std::size_t bodyLength = 0;  // contents of the outer element
    std::size_t partOffset = 0;  // first byte of the message part's contents
    std::size_t partLength = 0;
    std::size_t macLength = 0;
    std::size_t tagLength = 0;
};

// The layout for pieces of these lengths under this header; nullopt when
// the token could not be represented in memory.
std::optional<WrapTokenLayout> PlanWrapToken(std::size_t partLength, std::size_t macLength,
                                             std::size_t tagLength, const Qn2TokenHdr& hdr);

// Writes every byte of the token except the message part's contents, which
// the caller puts (or has put) at partOffset. `token` holds at least
// plan.total bytes; mac and tag have the planned lengths. False, with the
// token unusable, when they do not.
bool WriteWrapTokenFrame(std::span<std::uint8_t> token, const WrapTokenLayout& plan,
                         const Qn2TokenHdr& hdr, std::span<const std::uint8_t> mac,
                         std::span<const std::uint8_t> tag);

}  // namespace qnat
