/*
 * Translates between raw big-endian bytes and the message, parcel and field values built from
 * them. Incoming bytes pass through parseHeader, then splitParcels cuts the body into parcels,
 * whose contents a Reader can take apart. Outgoing data goes the other way: a Writer collects
 * fields, appendParcel frames them and buildMessage puts the header in front. Parcels and
 * Reader::bytes hand out views into the caller's buffer, which must outlive them, while Writer and
 * the build functions own their bytes.
 */
#include "testdb/Wire.h"

#include <cstring>

namespace testdb {

// The kind is the index into the table, so the order of the names matters. Slot 0 is empty and
// falls through to "unknown", as does a kind past the end; the result is never null.
const char* messageKindName(std::uint8_t uKind) {
    static const char* const s_asNames[] = {
        "",         "Assign", "Reassign",        "Connect",        "Reconnect", "Start",
        "Continue", "Abort",  "Logoff",          "Test",           "Config",    "AuthMethods",
        "SSO",      "Elicit", "ElicitStartResp", "MessageReceived"};
    if (uKind < sizeof(s_asNames) / sizeof(s_asNames[0]) && s_asNames[uKind][0] != '\0') {
        return s_asNames[uKind];
    }
    return "unknown";
}

// Neither this nor be32 checks bounds, so callers make sure of the 2 or 4 bytes first.
static std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
static std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened before the shift; a plain int would overflow for a first byte of 0x80
    // or more.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

std::expected<MessageHeader, std::string> parseHeader(ByteView header, std::uint32_t uMaxBody) {
    if (header.size() < kHeaderLength) {
        return std::unexpected("message header shorter than 52 bytes");
    }
    const std::uint8_t* p = header.data();
    MessageHeader h;
    h.uVersion = p[0];
    h.uClass = p[1];
    h.uKind = p[2];
    h.uFlags = p[5];
    // The body length is split in the header: its high half lies in bytes 3-4 and its low half in
    // bytes 8-9. Halves of 1 and 2 give 65,538.
    h.uBodyLength = (std::uint32_t{be16(p + 3)} << 16) | be16(p + 8);
    h.uSessionNumber = be32(p + 20);
    h.uNonce = (std::uint64_t{be32(p + 24)} << 32) | be32(p + 28);
    h.uRequestNumber = be32(p + 32);
    h.uCharset = p[37];
    if (h.uVersion != kProtocolVersion) {
        return std::unexpected("unsupported protocol version " + std::to_string(h.uVersion));
    }
    // Only the local copy loses the kClassProtected bit, so 0x81 passes as a request while
    // h.uClass still tells the caller that the body is wrapped.
    const std::uint8_t uClass = h.uClass & 0x7F;
    if (uClass != kClassRequest && uClass != kClassResponse) {
        return std::unexpected("unknown message class " + std::to_string(uClass));
    }
    if (h.uKind == 0 || h.uKind > kKindElicit) {
        return std::unexpected("unknown message kind " + std::to_string(h.uKind));
    }
    if (h.uBodyLength > uMaxBody) {
        return std::unexpected("message body length " + std::to_string(h.uBodyLength) +
                               " exceeds the limit " + std::to_string(uMaxBody));
    }
    return h;
}

void setBodyLength(Bytes& message) {
    // A message shorter than the header would make this subtraction wrap. The length is stored in
    // the same two halves parseHeader reads: 70,000 is 0x00011170, so bytes 3-4 hold 00 01 and
    // bytes 8-9 hold 11 70.
    const auto uLen = static_cast<std::uint32_t>(message.size() - kHeaderLength);
    message[3] = static_cast<std::uint8_t>(uLen >> 24);
    message[4] = static_cast<std::uint8_t>(uLen >> 16);
    message[8] = static_cast<std::uint8_t>(uLen >> 8);
    message[9] = static_cast<std::uint8_t>(uLen);
}

Bytes buildMessage(MessageHeader h, ByteView body) {
    // Header bytes that no field is written to stay zero.
    Bytes out(kHeaderLength, 0);
    out[0] = h.uVersion;
    out[1] = h.uClass;
    out[2] = h.uKind;
    out[5] = h.uFlags;
    for (int i = 0; i < 4; ++i) {
        out[20 + i] = static_cast<std::uint8_t>(h.uSessionNumber >> (24 - 8 * i));
        out[32 + i] = static_cast<std::uint8_t>(h.uRequestNumber >> (24 - 8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        out[24 + i] = static_cast<std::uint8_t>(h.uNonce >> (56 - 8 * i));
    }
    out[37] = h.uCharset;
    out.insert(out.end(), body.begin(), body.end());
    // Must come after the body is appended, as the length is taken from the size of the whole
    // message; the uBodyLength passed in h is ignored.
    setBodyLength(out);
    return out;
}

std::expected<std::vector<Parcel>, std::string> splitParcels(ByteView body) {
    std::vector<Parcel> a;
    std::size_t uPos = 0;
    // An empty body gives an empty list. Each pass advances by at least the 4 header bytes, so the
    // loop ends.
    while (uPos < body.size()) {
        const std::size_t uLeft = body.size() - uPos;
        if (uLeft < 4) {
            return std::unexpected("parcel header truncated at body offset " +
                                   std::to_string(uPos));
        }
        const std::uint8_t* p = body.data() + uPos;
        const std::uint16_t uRaw = be16(p);
        Parcel parcel;
        parcel.uFlavor = uRaw & 0x7FFF;
        parcel.bLongForm = (uRaw & 0x8000) != 0;
        std::size_t uHeaderLen = 4;
        std::size_t uParcelLen = be16(p + 2);
        if (parcel.bLongForm) {
            if (uLeft < 8) {
                return std::unexpected("long parcel header truncated at body offset " +
                                       std::to_string(uPos));
            }
            if (be16(p + 2) != 0) {
                return std::unexpected("long parcel header with non-zero bytes 2-3");
            }
            uHeaderLen = 8;
            uParcelLen = be32(p + 4);
        }
        // The length counts the header itself. Without this check the body size below would wrap,
        // and a length of 0 would keep uPos in place forever.
        if (uParcelLen < uHeaderLen) {
            return std::unexpected("parcel " + std::to_string(parcel.uFlavor) + " length " +
                                   std::to_string(uParcelLen) + " shorter than its header");
        }
        if (uParcelLen > uLeft) {
            return std::unexpected("parcel " + std::to_string(parcel.uFlavor) + " length " +
                                   std::to_string(uParcelLen) + " runs past the message body");
        }
        // For the bytes 00 08 00 06 and two more, the flavor is 8, the length 6 and the body the
        // last two bytes. It is a view, not a copy.
        parcel.body = body.subspan(uPos + uHeaderLen, uParcelLen - uHeaderLen);
        a.push_back(parcel);
        uPos += uParcelLen;
    }
    return a;
}

void appendParcel(Bytes& out, std::uint16_t uFlavor, ByteView body) {
    Writer w;
    // A body of 65,531 bytes still fits the short form with length 65,535; one byte more takes the
    // long form with length 65,540. The body must not be a view into out, which may reallocate
    // while growing.
    if (body.size() + 4 <= 0xFFFF) {
        w.u16(uFlavor).u16(static_cast<std::uint16_t>(body.size() + 4));
    } else {
        w.u16(static_cast<std::uint16_t>(uFlavor | 0x8000))
            .u16(0)
            .u32(static_cast<std::uint32_t>(body.size() + 8));
    }
    out.insert(out.end(), w.data().begin(), w.data().end());
    out.insert(out.end(), body.begin(), body.end());
}

Bytes makeParcel(std::uint16_t uFlavor, ByteView body) {
    Bytes out;
    // Room for the longer of the two header forms.
    out.reserve(body.size() + 8);
    appendParcel(out, uFlavor, body);
    return out;
}

Writer& Writer::u8(std::uint8_t v) {
    m_aby.push_back(v);
    return *this;
}
Writer& Writer::u16(std::uint16_t v) {
    m_aby.push_back(static_cast<std::uint8_t>(v >> 8));
    m_aby.push_back(static_cast<std::uint8_t>(v));
    return *this;
}
Writer& Writer::u32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        m_aby.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return *this;
}
Writer& Writer::u64(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        m_aby.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return *this;
}
Writer& Writer::bytes(ByteView v) {
    m_aby.insert(m_aby.end(), v.begin(), v.end());
    return *this;
}
Writer& Writer::text(std::string_view s) {
    return bytes(asBytes(s));
}
Writer& Writer::zeros(std::size_t n) {
    m_aby.insert(m_aby.end(), n, 0);
    return *this;
}
Writer& Writer::varchar(std::string_view s) {
    // The count has 16 bits, so longer text is cut to 65,535 bytes; the cut counts bytes, not
    // characters.
    if (s.size() > 0xFFFF) {
        s = s.substr(0, 0xFFFF);
    }
    u16(static_cast<std::uint16_t>(s.size()));
    return text(s);
}
Writer& Writer::fixedText(std::string_view s, std::size_t n) {
    // Cutting first also keeps the padding count n - s.size() from going below zero.
    if (s.size() > n) {
        s = s.substr(0, n);
    }
    text(s);
    m_aby.insert(m_aby.end(), n - s.size(), ' ');
    return *this;
}

// Failure sticks: after one read that does not fit, later reads fail too, even those that would
// fit, and the position stays put. Comparing with remaining() avoids adding n to the position,
// which could overflow for a huge n.
bool Reader::need(std::size_t n) {
    if (m_bFailed || remaining() < n) {
        m_bFailed = true;
        return false;
    }
    return true;
}
std::uint8_t Reader::u8() {
    if (!need(1)) {
        return 0;
    }
    return m_view[m_uPos++];
}
std::uint16_t Reader::u16() {
    if (!need(2)) {
        return 0;
    }
    const std::uint16_t v = be16(m_view.data() + m_uPos);
    m_uPos += 2;
    return v;
}
std::uint32_t Reader::u32() {
    if (!need(4)) {
        return 0;
    }
    const std::uint32_t v = be32(m_view.data() + m_uPos);
    m_uPos += 4;
    return v;
}
std::uint64_t Reader::u64() {
    // The high half is read in its own statement because the order of two calls within one
    // expression is not fixed. With 4 to 7 bytes left the high half is real and the low half zero,
    // so the value counts only if failed() is false.
    const std::uint64_t uHigh = u32();
    return (uHigh << 32) | u32();
}
ByteView Reader::bytes(std::size_t n) {
    if (!need(n)) {
        return {};
    }
    ByteView v = m_view.subspan(m_uPos, n);
    m_uPos += n;
    return v;
}
// Copies the bytes, unlike bytes(); a read that does not fit gives an empty string.
std::string Reader::text(std::size_t n) {
    ByteView v = bytes(n);
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}
void Reader::skip(std::size_t n) {
    (void)bytes(n);
}

std::string hexOf(ByteView v) {
    static constexpr char s_acDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(v.size() * 2);
    for (std::uint8_t b : v) {
        // High nibble first, so 0x3F becomes "3F".
        s += s_acDigits[b >> 4];
        s += s_acDigits[b & 15];
    }
    return s;
}

}  // namespace testdb
