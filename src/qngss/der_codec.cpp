/*
 * Turns tags, lengths and signed integers into DER octets and reads them back, keeping no state
 * between calls. The vector writers append, while the span writers compute the exact size first
 * and refuse a short buffer before touching it, so an encoder can size an element, allocate once
 * and fill it. HeaderSize and WriteHeader must count tag digits and length octets in the same way,
 * and IntegerContentsSize settles the width for both integer writers. The readers accept more than
 * the writers produce, such as padded integers and lengths spread over more octets than needed.
 */
#include "qngss/der_codec.h"

namespace qngss::der {

void AppendIdentifier(std::vector<std::uint8_t>& out, std::uint32_t cls, bool constructed,
                      std::uint32_t tag) {
    const auto first = static_cast<std::uint8_t>((cls & 3u) << 6 | (constructed ? 0x20u : 0u));
    if (tag < 31) {
        out.push_back(static_cast<std::uint8_t>(first | tag));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(first | 0x1Fu));
    // Five digits of seven bits cover a 32-bit tag. They are collected lowest first and sent out
    // highest first, with the top bit set on all but the last: tag 300 is 2 * 128 + 44, stored as
    // 0x2C, 0x02 and written as 0x82, 0x2C.
    std::uint8_t digits[5];
    int n = 0;
    do {
        digits[n++] = static_cast<std::uint8_t>(tag & 0x7Fu);
        tag >>= 7;
    } while (tag != 0);
    while (n-- > 0) {
        out.push_back(static_cast<std::uint8_t>(digits[n] | (n > 0 ? 0x80u : 0u)));
    }
}

void AppendLength(std::vector<std::uint8_t>& out, std::uint64_t length) {
    if (length <= 127) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    int n = 0;
    for (std::uint64_t v = length; v != 0; v >>= 8) {
        ++n;
    }
    // The first octet carries the number of length octets with its top bit set, so length 300
    // (0x012C) becomes 0x82, 0x01, 0x2C.
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
}

std::size_t HeaderSize(std::uint32_t tag, std::uint64_t length) {
    std::size_t size = 1;
    if (tag >= 31) {
        for (std::uint32_t v = tag; v != 0; v >>= 7) {
            ++size;
        }
    }
    size += 1;
    if (length > 127) {
        for (std::uint64_t v = length; v != 0; v >>= 8) {
            ++size;
        }
    }
    return size;
}

std::size_t WriteHeader(std::span<std::uint8_t> out, std::uint32_t cls, bool constructed,
                        std::uint32_t tag, std::uint64_t length) {
    const std::size_t size = HeaderSize(tag, length);
    if (out.size() < size) {
        return 0;
    }
    std::size_t pos = 0;
    const auto first = static_cast<std::uint8_t>((cls & 3u) << 6 | (constructed ? 0x20u : 0u));
    if (tag < 31) {
        out[pos++] = static_cast<std::uint8_t>(first | tag);
    } else {
        out[pos++] = static_cast<std::uint8_t>(first | 0x1Fu);
        int digits = 0;
        for (std::uint32_t v = tag; v != 0; v >>= 7) {
            ++digits;
        }
        for (int i = digits - 1; i >= 0; --i) {
            out[pos++] =
                static_cast<std::uint8_t>(((tag >> (7 * i)) & 0x7Fu) | (i > 0 ? 0x80u : 0u));
        }
    }
    if (length <= 127) {
        out[pos++] = static_cast<std::uint8_t>(length);
        return pos;
    }
    int n = 0;
    for (std::uint64_t v = length; v != 0; v >>= 8) {
        ++n;
    }
    out[pos++] = static_cast<std::uint8_t>(0x80 | n);
    for (int i = n - 1; i >= 0; --i) {
        out[pos++] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return pos;
}

std::size_t IntegerContentsSize(std::int64_t value) {
    const auto u = static_cast<std::uint64_t>(value);
    std::size_t n = 8;
    // Stops at one octet, so 0 and -1 still have contents.
    while (n > 1) {
        const auto top = static_cast<std::uint8_t>(u >> (8 * (n - 1)));
        const auto next = static_cast<std::uint8_t>(u >> (8 * (n - 2)));
        // The top octet may go only if the next one has the same sign bit. 128 keeps two octets
        // (0x00, 0x80), because 0x80 alone would read as -128, while -128 itself shrinks to one.
        const bool redundant =
            value >= 0 ? (top == 0x00 && (next & 0x80) == 0) : (top == 0xFF && (next & 0x80) != 0);
        if (!redundant) {
            break;
        }
        --n;
    }
    return n;
}

std::size_t WriteIntegerContents(std::span<std::uint8_t> out, std::int64_t value) {
    const std::size_t n = IntegerContentsSize(value);
    if (out.size() < n) {
        return 0;
    }
    const auto u = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(u >> (8 * (n - 1 - i)));
    }
    return n;
}

std::vector<std::uint8_t> IntegerContents(std::int64_t value) {
    std::vector<std::uint8_t> out(IntegerContentsSize(value));
    WriteIntegerContents(out, value);
    return out;
}

std::optional<std::int64_t> DecodeInteger(std::span<const std::uint8_t> contents) {
    if (contents.empty()) {
        return std::nullopt;
    }
    const bool negative = (contents[0] & 0x80) != 0;
    const std::uint8_t sign = negative ? 0xFF : 0x00;
    std::size_t start = 0;
    while (start + 1 < contents.size() && contents[start] == sign) {
        ++start;
    }
    // A skipped sign octet must not flip the sign of what follows.
    if (start > 0 && ((contents[start] & 0x80) != 0) != negative) {
        --start;
    }
    const std::size_t n = contents.size() - start;
    // Counted after the padding is dropped, so a long run of sign octets is accepted while nine
    // significant octets are not.
    if (n > 8) {
        return std::nullopt;
    }
    // Starting from all ones extends the sign of a short negative value: the single octet 0xFE
    // gives -2.
    std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t i = start; i < contents.size(); ++i) {
        v = (v << 8) | contents[i];
    }
    return static_cast<std::int64_t>(v);
}

HeaderResult ReadHeader(std::span<const std::uint8_t> in) {
    HeaderResult result;
    if (in.size() < 2) {
        result.error = HeaderError::kTruncated;
        return result;
    }
    Header h;
    h.cls = in[0] >> 6;
    h.constructed = (in[0] & 0x20) != 0;
    std::size_t pos = 1;
    if ((in[0] & 0x1F) != 0x1F) {
        h.tag = in[0] & 0x1Fu;
    } else {
        std::uint32_t tag = 0;
        for (;;) {
            if (pos >= in.size()) {
                result.error = HeaderError::kBadTag;
                return result;
            }
            // Tested before the shift, since a tag already using more than 25 bits would lose its
            // top bits.
            if (tag > (UINT32_MAX >> 7)) {
                result.error = HeaderError::kBadTag;
                return result;
            }
            const std::uint8_t digit = in[pos++];
            tag = (tag << 7) | (digit & 0x7Fu);
            if ((digit & 0x80) == 0) {
                break;
            }
        }
        if (pos >= in.size()) {
            // The tag digits leave no room for the length octet.
            result.error = HeaderError::kBadTag;
            return result;
        }
        h.tag = tag;
    }
    const std::uint8_t first = in[pos++];
    std::uint64_t length = first;
    if ((first & 0x80) != 0) {
        const std::size_t n = first & 0x7Fu;
        if (n > 8 || n > in.size() - pos) {
            result.error = n > 8 ? HeaderError::kTooLong : HeaderError::kTruncated;
            return result;
        }
        length = 0;
        for (std::size_t i = 0; i < n; ++i) {
            length = (length << 8) | in[pos++];
        }
    }
    // Comparing with the octets left avoids the wrap that pos + length could cause for a huge
    // length. A caller can then cut the contents out of the same view without another check.
    if (length > in.size() - pos) {
        result.error = HeaderError::kTooLong;
        return result;
    }
    h.length = length;
    h.headerLength = pos;
    result.header = h;
    return result;
}

}  // namespace qngss::der
