// The DER wrap token of the ASN.1 protection form. Every element is class
// PRIVATE with implicit tagging:
//
//   E0 len                     wrap token            [PRIVATE 0] constructed
//     C0 len <message part>                          [PRIVATE 0]
//     E1 len                   header                [PRIVATE 1] constructed
//       C0..C5 len <INTEGER>   version, msgType, flags, QOP (signed 8-bit),
//                              length (signed 32-bit), sequence (signed 64-bit)
//     C2 len <MAC>             only when non-empty   [PRIVATE 2]
//     C3 len <tag>             only when non-empty   [PRIVATE 3]
//
// The decoder takes hostile input: every element must lie inside its parent,
// must be of class PRIVATE, and every header field must fit its width.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "qnat/qnat.h"
#include "qnat/qnat_token_layout.h"
#include "qngss/asn1_gsspasn.h"
#include "qngss/der_codec.h"

namespace {

namespace der = qngss::der;

// The class is the top two bits of the identifier octet: 3 << 6 gives C0, and the constructed bit
// 20 on top of it gives E0.
constexpr std::uint32_t kPrivate = 3;
// Tag 0 is used at three levels: the whole token, its message part and the header's version field.
// They are told apart by nesting, so a tag means nothing without its parent.
constexpr std::uint32_t kTagPart = 0;
constexpr std::uint32_t kTagHeader = 1;
constexpr std::uint32_t kTagMac = 2;
constexpr std::uint32_t kTagAuth = 3;
// A field's index in HeaderValues is also its tag inside the header element, so this count serves
// both as array size and as the upper limit for received tags.
constexpr int kHeaderFields = 6;

OM_uint32 Done(OM_uint32* pMinor) {
    qngss_set_minor(pMinor, QNGSS_MIN_SUCCESS);
    return QNAT_MAJ_DONE;
}

OM_uint32 Fail(OM_uint32* pMinor, OM_uint32 minor) {
    qngss_set_minor(pMinor, minor);
    return QNAT_MAJ_FAILURE;
}

// Reads a header byte as signed, the way the token carries it: FF becomes -1 and is encoded as the
// single octet FF, whereas 255 would need the two octets 00 FF. DecodeHeader reverses this, so
// each byte value survives the round trip.
std::int64_t Signed8(unsigned char b) {
    return static_cast<std::int8_t>(b);
}

// Each byte is widened to 32 bits before its shift; a plain unsigned char would be promoted to
// signed int, where a top byte of 80 or more does not fit after << 24. Bytes 00 00 01 02 give 258.
std::uint32_t BE32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint64_t BE64(const unsigned char* p) {
    return (std::uint64_t{BE32(p)} << 32) | BE32(p + 4);
}

// Fills a buffer sized up front, front to back. The token is built in place
// in the buffer handed to the caller: no element is serialised twice and the
// message part, which may be large, is copied exactly once. Every write is
// checked against the buffer; one that would not fit marks the writer failed
// and writes nothing.
class TokenWriter {
public:
    // The span is borrowed: the caller keeps ownership of the buffer, which must outlive the
    // writer.
    explicit TokenWriter(std::span<std::uint8_t> out) : m_out(out) {}
    void Header(bool constructed, std::uint32_t tag, std::size_t length) {
        Advance(der::WriteHeader(Rest(), kPrivate, constructed, tag, length));
    }
    void Primitive(std::uint32_t tag, std::span<const std::uint8_t> contents) {
        Header(false, tag, contents.size());
        // Header has already moved m_pos, so Rest() is now the room left for the contents alone.
        // If they don't fit, the element header stays written but the failed flag makes Complete()
        // false.
        if (m_ok && contents.size() > Rest().size()) {
            m_ok = false;
        }
        // Empty contents may come with a null data pointer, which memcpy must not be given even
        // for zero bytes.
        if (m_ok && !contents.empty()) {
            std::memcpy(Rest().data(), contents.data(), contents.size());
            m_pos += contents.size();
        }
    }
    // Passes over n bytes that the caller fills (or has filled) itself.
    void Skip(std::size_t n) {
        if (m_ok && n > Rest().size()) {
            m_ok = false;
        }
        if (m_ok) {
            m_pos += n;
        }
    }
    // The length octets come from IntegerContentsSize and the contents from WriteIntegerContents,
    // so the two must agree on every value. A difference would also throw off the planned total
    // and show up in Complete().
    void Integer(std::uint32_t tag, std::int64_t value) {
        Header(false, tag, der::IntegerContentsSize(value));
        Advance(der::WriteIntegerContents(Rest(), value));
    }
    // True when everything fitted and the buffer is exactly full.
    bool Complete() const { return m_ok && m_pos == m_out.size(); }

private:
    std::span<std::uint8_t> Rest() const {
        // After a failure this is empty, so later writes get no room and the first failure sticks
        // without a check at every call.
        return m_ok ? m_out.subspan(m_pos) : std::span<std::uint8_t>{};
    }
    // The codec's writers report 0 when they could not write. A real header or INTEGER takes at
    // least one byte, so 0 cannot be mistaken for success.
    void Advance(std::size_t written) {
        m_ok = m_ok && written != 0;
        m_pos += written;
    }

    std::span<std::uint8_t> m_out;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

// The six header fields as the INTEGER values the token carries.
struct HeaderValues {
    std::int64_t v[kHeaderFields];
};

// Splits the 16 bytes at fixed offsets: 0 to 3 single bytes, 4 to 7 the length, 8 to 15 the
// sequence number, both big-endian. The casts to signed keep the bit pattern, so a length of
// FFFFFFFF travels as -1 and is restored by the reverse cast in DecodeHeader.
HeaderValues ValuesOf(const Qn2TokenHdr& hdr) {
    const auto* b = reinterpret_cast<const unsigned char*>(hdr.DoNotUse);
    return {{Signed8(b[0]), Signed8(b[1]), Signed8(b[2]), Signed8(b[3]),
             static_cast<std::int32_t>(BE32(b + 4)), static_cast<std::int64_t>(BE64(b + 8))}};
}

// Content length of the header element.
std::size_t HeaderContentsSize(const HeaderValues& values) {
    std::size_t n = 0;
    for (int i = 0; i < kHeaderFields; ++i) {
        const std::size_t c = der::IntegerContentsSize(values.v[i]);
        n += der::HeaderSize(static_cast<std::uint32_t>(i), c) + c;
    }
    return n;
}

// Folds a null descriptor, a null value and a zero length into one empty span, which the encoder
// treats as an element to leave out when it is the MAC or tag.
std::span<const std::uint8_t> View(const qngss_buffer_desc* b) {
    if (b == nullptr || b->value == nullptr || b->length == 0) {
        return {};
    }
    return {static_cast<const std::uint8_t*>(b->value), b->length};
}

// One element at the start of `in`, fully inside it.
struct Element {
    der::Header h;
    std::span<const std::uint8_t> contents;
    std::size_t total = 0;
};

std::optional<Element> ReadElement(std::span<const std::uint8_t> in) {
    der::HeaderResult r = der::ReadHeader(in);
    if (!r.header) {
        return std::nullopt;
    }
    const der::Header& h = *r.header;
    // The header length is checked first so that the subtraction cannot wrap, and the claimed
    // length is compared with the remainder instead of being added to anything. With 10 bytes of
    // input and a 2-byte header, a length of 8 passes and 9 is refused. The check also makes the
    // later casts to size_t lossless.
    if (h.headerLength > in.size() || h.length > in.size() - h.headerLength) {
        return std::nullopt;
    }
    Element e;
    e.h = h;
    e.contents = in.subspan(h.headerLength, static_cast<std::size_t>(h.length));
    e.total = h.headerLength + static_cast<std::size_t>(h.length);
    return e;
}

bool CopyOut(std::span<const std::uint8_t> from, qngss_buffer_t to) {
    to->length = 0;
    // At least one byte is requested, so a null value means a failed allocation and not an empty
    // piece. The length stays 0 until the copy is done.
    to->value = std::malloc(from.empty() ? 1 : from.size());
    if (to->value == nullptr) {
        return false;
    }
    if (!from.empty()) {
        std::memcpy(to->value, from.data(), from.size());
    }
    to->length = from.size();
    return true;
}

// Also works on a buffer that was never filled, since free accepts null. The decoder relies on
// that when only some of its copies succeeded.
void FreeOut(qngss_buffer_t b) {
    std::free(b->value);
    b->value = nullptr;
    b->length = 0;
}

// The six header INTEGERs into the 16-byte header.
bool DecodeHeader(std::span<const std::uint8_t> in, Qn2TokenHdr& hdr) {
    // Fields are collected by tag, so their order in the input does not matter. An empty optional
    // marks a field not yet seen, which keeps a value of 0 distinct from a missing one.
    std::optional<std::int64_t> field[kHeaderFields];
    while (!in.empty()) {
        std::optional<Element> e = ReadElement(in);
        if (!e || e->h.cls != kPrivate || e->h.constructed) {
            return false;
        }
        // The six fields, each once; no sender writes any other element.
        if (e->h.tag >= kHeaderFields) {
            return false;
        }
        std::optional<std::int64_t> v = der::DecodeInteger(e->contents);
        // The second test refuses a repeated field, which would otherwise replace the earlier
        // value.
        if (!v || field[e->h.tag]) {
            return false;
        }
        field[e->h.tag] = v;
        in = in.subspan(e->total);
    }
    for (int i = 0; i < kHeaderFields; ++i) {
        if (!field[i]) {
            return false;
        }
    }
    // DecodeInteger yields up to 64 bits, so the narrow fields are checked before the casts below
    // would silently cut them: 128 as a version is refused, -128 is accepted. The sequence number
    // uses the full width and needs no check.
    for (int i = 0; i < 4; ++i) {
        if (*field[i] < std::numeric_limits<std::int8_t>::min() ||
            *field[i] > std::numeric_limits<std::int8_t>::max()) {
            return false;
        }
    }
    if (*field[4] < std::numeric_limits<std::int32_t>::min() ||
        *field[4] > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    // The output is written only from here on, after every check, so a refused header leaves hdr
    // unchanged.
    auto* b = reinterpret_cast<unsigned char*>(hdr.DoNotUse);
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<unsigned char>(static_cast<std::int8_t>(*field[i]));
    }
    const auto len = static_cast<std::uint32_t>(static_cast<std::int32_t>(*field[4]));
    const auto seq = static_cast<std::uint64_t>(*field[5]);
    for (int i = 0; i < 4; ++i) {
        // The shifts run 24, 16, 8, 0, giving the big-endian order that BE32 reads: 258 is stored
        // as 00 00 01 02.
        b[4 + i] = static_cast<unsigned char>(len >> (24 - 8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        b[8 + i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
    }
    return true;
}

// The pieces of a received wrap token, as views into it. The message part
// and the header must be present; MAC and tag are empty when left out.
struct WrapTokenPieces {
    std::span<const std::uint8_t> part, mac, tag;
    Qn2TokenHdr hdr{};
};

// Walks the children of the outer element in whatever order they come and refuses a repeated one.
// Each child must lie within the outer contents, and the loop ends only when these are used up
// exactly.
std::optional<WrapTokenPieces> ParseWrapToken(std::span<const std::uint8_t> token) {
    // The token is one element and nothing after it: bytes left over are
    // nothing a sender of this format writes.
    std::optional<Element> outer = ReadElement(token);
    if (!outer || outer->total != token.size() || outer->h.cls != kPrivate ||
        !outer->h.constructed || outer->h.tag != 0 || outer->contents.empty()) {
        return std::nullopt;
    }
    // Optional spans tell an absent element from one that is present with no contents. A message
    // part of zero length is therefore accepted, while a token without the element is refused.
    std::optional<std::span<const std::uint8_t>> part, mac, tag;
    bool haveHeader = false;
    WrapTokenPieces pieces;
    std::span<const std::uint8_t> in = outer->contents;
    while (!in.empty()) {
        std::optional<Element> e = ReadElement(in);
        if (!e || e->h.cls != kPrivate) {
            return std::nullopt;
        }
        const bool primitive = !e->h.constructed;
        bool ok = true;
        switch (e->h.tag) {
            case kTagPart:
                ok = primitive && !part;
                part = e->contents;
                break;
            case kTagHeader:
                // The tests run left to right, so a second header is refused before DecodeHeader
                // could overwrite the first one's values.
                ok = !primitive && !haveHeader && DecodeHeader(e->contents, pieces.hdr);
                haveHeader = true;
                break;
            case kTagMac:
                ok = primitive && !mac;
                mac = e->contents;
                break;
            case kTagAuth:
                ok = primitive && !tag;
                tag = e->contents;
                break;
            default:
                // No sender writes another element, and the MAC would not
                // cover it: bytes smuggled into the token.
                ok = false;
                break;
        }
        if (!ok) {
            return std::nullopt;
        }
        in = in.subspan(e->total);
    }
    if (!part || !haveHeader) {
        return std::nullopt;
    }
    pieces.part = *part;
    // An empty MAC element and a missing one look the same from here on, and likewise for the tag
    // below.
    pieces.mac = mac.value_or(std::span<const std::uint8_t>{});
    pieces.tag = tag.value_or(std::span<const std::uint8_t>{});
    return pieces;
}

}  // namespace

namespace qnat {

// Works out each length before anything is written, because an element's length octets precede its
// contents. With a 100-byte part, no MAC, a 16-byte tag and six one-byte header values, the part
// element is 102 bytes, the header 20 and the tag 18, so the body is 140. That needs a 3-byte
// outer header: the total is 143 and the part starts at offset 3 + 2 = 5.
std::optional<WrapTokenLayout> PlanWrapToken(std::size_t partLength, std::size_t macLength,
                                             std::size_t tagLength, const Qn2TokenHdr& hdr) {
    // Sizes inside out. Lengths no buffer can have give nullopt, which
    // callers report as the out-of-memory failure an attempt to allocate
    // them would be.
    bool fits = true;
    // An overflow is remembered in fits and turns all later sums into 0, so one test at the end
    // covers the whole calculation.
    auto sum = [&fits](std::size_t a, std::size_t b) {
        fits = fits && a <= std::numeric_limits<std::size_t>::max() - b;
        return fits ? a + b : 0;
    };
    auto element = [&sum](std::uint32_t t, std::size_t contents) {
        return sum(der::HeaderSize(t, contents), contents);
    };
    const std::size_t header = HeaderContentsSize(ValuesOf(hdr));
    const std::size_t partElement = element(kTagPart, partLength);
    std::size_t body = sum(partElement, element(kTagHeader, header));
    if (macLength != 0) {
        body = sum(body, element(kTagMac, macLength));
    }
    if (tagLength != 0) {
        body = sum(body, element(kTagAuth, tagLength));
    }
    const std::size_t total = element(0, body);
    // Has to precede the part offset: after an overflow partElement is 0, and subtracting
    // partLength from it would wrap.
    if (!fits) {
        return std::nullopt;
    }
    WrapTokenLayout plan;
    plan.total = total;
    plan.bodyLength = body;
    // The outer header plus the part's own header; the latter is what remains of the part element
    // once its contents are taken off.
    plan.partOffset = der::HeaderSize(0, body) + (partElement - partLength);
    plan.partLength = partLength;
    plan.macLength = macLength;
    plan.tagLength = tagLength;
    return plan;
}

// Writes everything except the message part, which may be put in place before or after this call.
// Pass the header that was planned, or one that encodes to the same size: a value that needs more
// or fewer octets no longer fits the plan and gives false.
bool WriteWrapTokenFrame(std::span<std::uint8_t> token, const WrapTokenLayout& plan,
                         const Qn2TokenHdr& hdr, std::span<const std::uint8_t> mac,
                         std::span<const std::uint8_t> tag) {
    if (token.size() < plan.total || mac.size() != plan.macLength || tag.size() != plan.tagLength) {
        return false;
    }
    const HeaderValues values = ValuesOf(hdr);
    const std::size_t header = HeaderContentsSize(values);
    // Limited to the planned total, so a larger buffer is accepted and its remaining bytes stay
    // untouched.
    TokenWriter w(token.first(plan.total));
    w.Header(true, 0, plan.bodyLength);
    w.Header(false, kTagPart, plan.partLength);
    w.Skip(plan.partLength);
    w.Header(true, kTagHeader, header);
    for (int i = 0; i < kHeaderFields; ++i) {
        w.Integer(static_cast<std::uint32_t>(i), values.v[i]);
    }
    // Leaves out an empty piece just as PlanWrapToken does; the two conditions have to stay in
    // step or the lengths would disagree.
    if (!mac.empty()) {
        w.Primitive(kTagMac, mac);
    }
    if (!tag.empty()) {
        w.Primitive(kTagAuth, tag);
    }
    return w.Complete();
}

}  // namespace qnat

extern "C" {

OM_uint32 Qnat_ASN1_EncodeWrapToken(OM_uint32* pMinorStatus, const qngss_buffer_desc* pMessagePart,
                                    const Qn2TokenHdr* pHdr, const qngss_buffer_desc* pMac,
                                    const qngss_buffer_desc* pTag, qngss_buffer_t pToken) {
    // A null value with length 0 is a valid empty message; a null value with a non-zero length is
    // refused.
    if (pMessagePart == nullptr || pHdr == nullptr || pToken == nullptr ||
        (pMessagePart->value == nullptr && pMessagePart->length != 0)) {
        return Fail(pMinorStatus, QNAT_MIN_ASN1_BAD_ARGUMENT);
    }
    // Cleared before the inputs are read, so pToken must not be the same descriptor as the message
    // part, MAC or tag.
    pToken->value = nullptr;
    pToken->length = 0;
    const std::span<const std::uint8_t> part = View(pMessagePart);
    const std::span<const std::uint8_t> mac = View(pMac);
    const std::span<const std::uint8_t> tag = View(pTag);
    const std::optional<qnat::WrapTokenLayout> plan =
        qnat::PlanWrapToken(part.size(), mac.size(), tag.size(), *pHdr);
    if (!plan) {
        return Fail(pMinorStatus, QNGSS_MIN_NO_MEMORY);
    }
    auto* out = static_cast<std::uint8_t*>(std::malloc(plan->total));
    if (out == nullptr) {
        return Fail(pMinorStatus, QNGSS_MIN_NO_MEMORY);
    }
    // The part goes straight to its final place, and the frame is then written around it.
    if (!part.empty()) {
        std::memcpy(out + plan->partOffset, part.data(), part.size());
    }
    if (!qnat::WriteWrapTokenFrame({out, plan->total}, *plan, *pHdr, mac, tag)) {
        std::free(out);
        return Fail(pMinorStatus, QNAT_MIN_ASN1_BAD_ARGUMENT);
    }
    pToken->value = out;
    pToken->length = plan->total;
    return Done(pMinorStatus);
}

OM_uint32 Qnat_ASN1_DecodeWrapToken(OM_uint32* pMinorStatus, qngss_buffer_t pMessagePart,
                                    Qn2TokenHdr_t pHdr, qngss_buffer_t pMac, qngss_buffer_t pTag,
                                    const qngss_buffer_desc* pToken) {
    if (pMessagePart == nullptr || pHdr == nullptr || pMac == nullptr || pTag == nullptr ||
        pToken == nullptr || pToken->value == nullptr || pToken->length == 0) {
        return Fail(pMinorStatus, QNAT_MIN_ASN1_BAD_ARGUMENT);
    }
    // Cleared first so that each failure leaves empty outputs and the cleanup below can free all
    // three, whichever were filled.
    pMessagePart->value = pMac->value = pTag->value = nullptr;
    pMessagePart->length = pMac->length = pTag->length = 0;
    const std::optional<WrapTokenPieces> t = ParseWrapToken(View(pToken));
    if (!t) {
        return Fail(pMinorStatus, QNAT_MIN_ASN1_BAD_TOKEN);
    }
    // The message part is allocated even when empty and so has a non-null value on success. An
    // empty MAC or tag stays {0, null}.
    if (!CopyOut(t->part, pMessagePart) || (!t->mac.empty() && !CopyOut(t->mac, pMac)) ||
        (!t->tag.empty() && !CopyOut(t->tag, pTag))) {
        FreeOut(pMessagePart);
        FreeOut(pMac);
        FreeOut(pTag);
        return Fail(pMinorStatus, QNGSS_MIN_NO_MEMORY);
    }
    *pHdr = t->hdr;
    return Done(pMinorStatus);
}

OM_uint32 Qnat_ASN1_ViewWrapToken(OM_uint32* pMinorStatus, qngss_buffer_t pMessagePart,
                                  Qn2TokenHdr_t pHdr, qngss_buffer_t pMac, qngss_buffer_t pTag,
                                  const qngss_buffer_desc* pToken) {
    if (pMessagePart == nullptr || pHdr == nullptr || pMac == nullptr || pTag == nullptr ||
        pToken == nullptr || pToken->value == nullptr || pToken->length == 0) {
        return Fail(pMinorStatus, QNAT_MIN_ASN1_BAD_ARGUMENT);
    }
    pMessagePart->value = pMac->value = pTag->value = nullptr;
    pMessagePart->length = pMac->length = pTag->length = 0;
    const std::optional<WrapTokenPieces> t = ParseWrapToken(View(pToken));
    if (!t) {
        return Fail(pMinorStatus, QNAT_MIN_ASN1_BAD_TOKEN);
    }
    auto view = [](std::span<const std::uint8_t> piece, qngss_buffer_t out) {
        // The descriptor's value is not const, so the cast is needed to store a view. Writing
        // through it would change the caller's token.
        out->value = const_cast<std::uint8_t*>(piece.data());
        out->length = piece.size();
    };
    view(t->part, pMessagePart);
    if (!t->mac.empty()) {
        view(t->mac, pMac);
    }
    if (!t->tag.empty()) {
        view(t->tag, pTag);
    }
    *pHdr = t->hdr;
    return Done(pMinorStatus);
}

OM_uint32 Qnat_INT_ASN1_EncodeTokenHeader(OM_uint32* pMinorStatus, const Qn2TokenHdr* pHdr,
                                          qngss_buffer_t pEncoded) {
    if (pHdr == nullptr || pEncoded == nullptr) {
        return Fail(pMinorStatus, QNAT_MIN_ASN1_BAD_ARGUMENT);
    }
    pEncoded->value = nullptr;
    pEncoded->length = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(pHdr->DoNotUse);
    gsspasn_encoding_t enc = nullptr;
    OM_uint32 minor = gsspasn_open_encode_handle(&enc);
    if (minor != QNGSS_MIN_SUCCESS) {
        return Fail(pMinorStatus, minor);
    }
    // The encoder takes items by address, so each value is first put into a variable of the width
    // that its item type names.
    const std::int8_t bytes[4] = {static_cast<std::int8_t>(b[0]), static_cast<std::int8_t>(b[1]),
                                  static_cast<std::int8_t>(b[2]), static_cast<std::int8_t>(b[3])};
    const auto length = static_cast<std::int32_t>(BE32(b + 4));
    const auto sequence = static_cast<std::int64_t>(BE64(b + 8));
    minor = gsspasn_set_encode_class(enc, GSSP_ENC_PRIVATE);
    if (minor == QNGSS_MIN_SUCCESS) {
        minor = gsspasn_start_encode_sequence(enc, kTagHeader);
    }
    // Every step runs only if the one before it succeeded, so minor keeps the first error until it
    // is reported below.
    for (OM_uint32 i = 0; i < 4 && minor == QNGSS_MIN_SUCCESS; ++i) {
        minor = gsspasn_put_encode_item(enc, i, GSSPASN_QNGSS_TYPE_BYTE, &bytes[i]);
    }
    if (minor == QNGSS_MIN_SUCCESS) {
        minor = gsspasn_put_encode_item(enc, 4, GSSPASN_QNGSS_TYPE_INT32, &length);
    }
    if (minor == QNGSS_MIN_SUCCESS) {
        minor = gsspasn_put_encode_item(enc, 5, GSSPASN_QNGSS_TYPE_INT64, &sequence);
    }
    if (minor == QNGSS_MIN_SUCCESS) {
        minor = gsspasn_stop_encode_sequence(enc, kTagHeader);
    }
    if (minor != QNGSS_MIN_SUCCESS) {
        // Closed without an output buffer: the handle is given up and the unfinished encoding is
        // dropped.
        gsspasn_close_encode_handle(&enc, nullptr);
        return Fail(pMinorStatus, minor);
    }
    minor = gsspasn_close_encode_handle(&enc, pEncoded);
    if (minor != QNGSS_MIN_SUCCESS) {
        // A failed close may leave the handle set, in which case it is closed again without asking
        // for output.
        if (enc != nullptr) {
            gsspasn_close_encode_handle(&enc, nullptr);
        }
        return Fail(pMinorStatus, minor);
    }
    return Done(pMinorStatus);
}

OM_uint32 Qnat_INT_ASN1_DecodeTokenHeader(OM_uint32* pMinorStatus,
                                          const qngss_buffer_desc* pEncoded, Qn2TokenHdr_t pHdr) {
    if (pEncoded == nullptr || pEncoded->value == nullptr || pEncoded->length == 0 ||
        pHdr == nullptr) {
        return Fail(pMinorStatus, QNAT_MIN_ASN1_BAD_ARGUMENT);
    }
    gsspasn_decoding_t dec = nullptr;
    OM_uint32 minor = gsspasn_open_decode_handle(&dec, pEncoded);
    if (minor != QNGSS_MIN_SUCCESS) {
        return Fail(pMinorStatus, minor);
    }
    gsspasn_decoding_t seq = nullptr;
    OM_uint32 count = 0;
    std::int8_t bytes[4] = {};
    std::int32_t length = 0;
    std::int64_t sequence = 0;
    // On success seq gives access to the items; if this fails, minor stops the reads below before
    // they use a null seq.
    minor = gsspasn_get_top_decode_sequence(dec, kTagHeader, &seq, &count);
    for (OM_uint32 i = 0; i < 4 && minor == QNGSS_MIN_SUCCESS; ++i) {
        minor = gsspasn_get_decode_item(seq, i, GSSPASN_QNGSS_TYPE_BYTE, &bytes[i]);
    }
    if (minor == QNGSS_MIN_SUCCESS) {
        minor = gsspasn_get_decode_item(seq, 4, GSSPASN_QNGSS_TYPE_INT32, &length);
    }
    if (minor == QNGSS_MIN_SUCCESS) {
        minor = gsspasn_get_decode_item(seq, 5, GSSPASN_QNGSS_TYPE_INT64, &sequence);
    }
    // Closed before the result is examined, so the success and error paths share one release. The
    // items are already in local variables by then.
    gsspasn_close_decode_handle(&dec);
    if (minor != QNGSS_MIN_SUCCESS) {
        return Fail(pMinorStatus, minor);
    }
    // The caller's header is filled only after all six items were read, so a failure leaves it
    // unchanged.
    auto* b = reinterpret_cast<unsigned char*>(pHdr->DoNotUse);
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<unsigned char>(bytes[i]);
    }
    // Shifting is done on unsigned values, which keeps a negative length's bit pattern: -1 is
    // stored as FF FF FF FF.
    const auto len = static_cast<std::uint32_t>(length);
    const auto seqNo = static_cast<std::uint64_t>(sequence);
    for (int i = 0; i < 4; ++i) {
        b[4 + i] = static_cast<unsigned char>(len >> (24 - 8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        b[8 + i] = static_cast<unsigned char>(seqNo >> (56 - 8 * i));
    }
    return Done(pMinorStatus);
}

}  // extern "C"
