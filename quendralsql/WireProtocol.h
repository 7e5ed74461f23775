// Message and parcel framing of the database protocol.
//
// A message is a 52-byte big-endian header followed by a body of parcels:
//
//   offset size field
//        0    1 protocol version (3)
//        1    1 message class (1 Request, 2 Response); bit 0x80 = body protected
//        2    1 message kind (Assign, Connect, Start, ...)
//        3    2 body length, high 16 bits
//        5    1 flags (7 on send); bit 0 of a reply = session in a transaction
//        8    2 body length, low 16 bits
//       20    4 session number
//       24    8 message nonce
//       32    4 request number
//       37    1 character set code (191)
//   every other byte is zero.
//
// A parcel has a short header [u16 flavor][u16 length] when header plus body
// fit in 65,535 bytes, else the long ("alternate parcel header") form
// [u16 flavor | 0x8000][u16 0][u32 length]. The length counts the header.
//
// Everything here is a pure function over byte views and changes no session
// (the session's message builder, which numbers requests, is with the
// connection operations). Nothing reads past its view. The parcel checks and
// walks (checkParcel, parcelBody, getParcelHeadersFrom...) and the cursor
// report a parcel whose length is shorter than its own header or runs past
// the end of the body, or a field read past the end of a parcel, as a
// malformed message; the single-field readers yield 0 for a view too short
// for the field. The walkers that cut a parcel to its view without saying so
// are kept apart in namespace `unchecked`, for tests, benchmarks over known
// messages and fuzzing only.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quendralsql/ErrorUtil.h"

namespace quendralsql {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- message header ----------------------------------------------------------------

inline constexpr std::size_t kMessageHeaderLength = 52;
inline constexpr std::uint8_t kProtocolVersion = 3;
inline constexpr std::uint8_t kHeaderFlags = 7;
inline constexpr std::uint8_t kCharsetUTF8 = 191;
inline constexpr std::uint8_t kMessageProtectedBit = 0x80;
// Passed as the request number, it selects the session's next request number.
inline constexpr std::uint32_t kNextRequestNumber = 0xFFFFFFFFu;

inline constexpr std::uint8_t kClassRequest = 1;
inline constexpr std::uint8_t kClassResponse = 2;

inline constexpr std::uint8_t kKindAssign = 1;
inline constexpr std::uint8_t kKindReassign = 2;
inline constexpr std::uint8_t kKindConnect = 3;
inline constexpr std::uint8_t kKindReconnect = 4;
inline constexpr std::uint8_t kKindStart = 5;
inline constexpr std::uint8_t kKindContinue = 6;
inline constexpr std::uint8_t kKindAbort = 7;
inline constexpr std::uint8_t kKindLogoff = 8;
inline constexpr std::uint8_t kKindConfig = 10;
inline constexpr std::uint8_t kKindAuthMethods = 11;
inline constexpr std::uint8_t kKindSSO = 12;
inline constexpr std::uint8_t kKindElicit = 13;

// Header field offsets.
inline constexpr std::size_t kOffClass = 1;
inline constexpr std::size_t kOffKind = 2;
inline constexpr std::size_t kOffBodyLengthHigh = 3;
inline constexpr std::size_t kOffFlags = 5;
inline constexpr std::size_t kOffBodyLengthLow = 8;
inline constexpr std::size_t kOffSessionNumber = 20;
inline constexpr std::size_t kOffNonce = 24;
inline constexpr std::size_t kOffRequestNumber = 32;
inline constexpr std::size_t kOffCharset = 37;

// ---- parcel flavors ------------------------------------------------------------------
//
// Every parcel flavor the driver builds or reads, by its protocol name.

inline constexpr std::uint16_t PCLREQUEST = 1;  // the request text
inline constexpr std::uint16_t PCLDATA = 3;
inline constexpr std::uint16_t PCLRESP = 4;
inline constexpr std::uint16_t PCLABORT = 6;
inline constexpr std::uint16_t PCLCANCEL = 7;
inline constexpr std::uint16_t PCLSUCCESS = 8;
inline constexpr std::uint16_t PCLFAILURE = 9;
inline constexpr std::uint16_t PCLRECORD = 10;
inline constexpr std::uint16_t PCLENDSTATEMENT = 11;
inline constexpr std::uint16_t PCLENDREQUEST = 12;
inline constexpr std::uint16_t PCLLOGON = 36;
inline constexpr std::uint16_t PCLLOGOFF = 37;
inline constexpr std::uint16_t PCLUCABORT = 40;
inline constexpr std::uint16_t PCLCONFIGRESP = 43;
inline constexpr std::uint16_t PCLERROR = 49;
inline constexpr std::uint16_t PCLINDICDATA = 68;
inline constexpr std::uint16_t PCLINDICREQ = 69;
inline constexpr std::uint16_t PCLDATAINFO = 71;
inline constexpr std::uint16_t PCLOPTIONS = 85;
inline constexpr std::uint16_t PCLPREPINFO = 86;
inline constexpr std::uint16_t PCLCONNECT = 88;
inline constexpr std::uint16_t PCLLSN = 89;
inline constexpr std::uint16_t PCLASSIGN = 100;
inline constexpr std::uint16_t PCLASSIGNRSP = 101;
inline constexpr std::uint16_t PCLSESSOPT = 114;
inline constexpr std::uint16_t PCLPREPINFOX = 125;
inline constexpr std::uint16_t PCLMULTITSR = 128;   // one segment of a multi-part request
inline constexpr std::uint16_t PCLSPOPTIONS = 129;  // stored-procedure options
inline constexpr std::uint16_t PCLSSOREQ = 132;
inline constexpr std::uint16_t PCLSSORESP = 134;
inline constexpr std::uint16_t PCLMULTIPARTDATA = 140;  // a chunk of an upload
inline constexpr std::uint16_t PCLENDMULTIPARTDATA = 141;
inline constexpr std::uint16_t PCLMULTIPARTINDICDATA = 142;
inline constexpr std::uint16_t PCLENDMULTIPARTINDICDATA = 143;
inline constexpr std::uint16_t PCLMULTIPARTRECORD = 144;
inline constexpr std::uint16_t PCLENDMULTIPARTRECORD = 145;
inline constexpr std::uint16_t PCLDATAINFOX = 146;
inline constexpr std::uint16_t PCLELICITDATA = 150;
inline constexpr std::uint16_t PCLELICITFILE = 151;
inline constexpr std::uint16_t PCLELICITDATARECEIVED = 152;
inline constexpr std::uint16_t PCLBIGRESP = 153;  // the largest reply body wanted
inline constexpr std::uint16_t PCLBIGKEEPRESP = 154;
inline constexpr std::uint16_t PCLGTWCONFIG = 165;
inline constexpr std::uint16_t PCLCLIENTCONFIG = 166;
inline constexpr std::uint16_t PCLAUTHMECH = 167;
inline constexpr std::uint16_t PCLSTATEMENTINFO = 169;
inline constexpr std::uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr std::uint16_t PCLRESULTSET = 172;
inline constexpr std::uint16_t PCLCLIENTATTRIBUTES = 189;
inline constexpr std::uint16_t PCLSTMTERROR = 192;
inline constexpr std::uint16_t PCLSTMTSTATUS = 205;
inline constexpr std::uint16_t PCLSECURITYPOLICY = 206;

// Item layouts and contents of StatementInfo parcels.
inline constexpr std::uint16_t kLayoutFullContent = 1;
inline constexpr std::uint16_t kLayoutLimitedContent = 2;
inline constexpr std::uint16_t kLayoutEndOfList = 4;
inline constexpr std::uint16_t kLayoutStructContent = 5;
inline constexpr std::uint16_t kContentParamMarker = 1;
inline constexpr std::uint16_t kContentRSColumn = 2;
inline constexpr std::uint16_t kContentRSSummary = 3;
inline constexpr std::uint16_t kContentAGKColumn = 4;
inline constexpr std::uint16_t kContentSPParameter = 5;
inline constexpr std::uint16_t kContentSPRSColumn = 6;
inline constexpr std::uint16_t kContentParamValue = 8;

inline constexpr std::uint16_t kParcelLongFormBit = 0x8000;
inline constexpr std::size_t kShortParcelHeaderLength = 4;
inline constexpr std::size_t kLongParcelHeaderLength = 8;
inline constexpr std::size_t kMaxShortParcelLength = 65535;

// ---- name tables ---------------------------------------------------------------------

extern const std::array<std::string_view, 216> FLAVOR;
extern const std::array<std::string_view, 251> ACTIVITY;
extern const std::array<std::string_view, 9> CONTENT_TYPE;
extern const std::array<std::string_view, 6> LAYOUT_TYPE;
extern const std::array<std::string_view, 3> MESSAGE_CLASS;
extern const std::array<std::string_view, 16> MESSAGE_KIND;

// The entry when the index is inside the table and the entry is not empty,
// else "unknown".
std::string_view nameOf(std::span<const std::string_view> aTable, std::uint64_t uIndex);
std::string_view MessageKind(std::uint64_t uKind);
std::string_view MessageClass(std::uint64_t uClass);
std::string_view activityType(std::uint64_t uActivityType);
std::string_view contentType(std::uint64_t uContentType);
std::string_view layoutType(std::uint64_t uLayoutType);
// Name of a flavor; the long-form bit is ignored.
std::string_view flavorName(std::uint16_t uFlavor);

// ---- big-endian helpers ----------------------------------------------------------------

inline std::uint16_t getU16(ByteView aby, std::size_t uOff) {
    return static_cast<std::uint16_t>((aby[uOff] << 8) | aby[uOff + 1]);
}
inline std::uint32_t getU32(ByteView aby, std::size_t uOff) {
    return (std::uint32_t{aby[uOff]} << 24) | (std::uint32_t{aby[uOff + 1]} << 16) |
           (std::uint32_t{aby[uOff + 2]} << 8) | std::uint32_t{aby[uOff + 3]};
}
inline std::uint64_t getU64(ByteView aby, std::size_t uOff) {
    return (std::uint64_t{getU32(aby, uOff)} << 32) | getU32(aby, uOff + 4);
}
// The big-endian bytes of u at aby[uOff], one store: the composers of every
// row's data parcel write through these.
template <class U>
inline void putBigEndian(std::span<std::uint8_t> aby, std::size_t uOff, U u) {
    if constexpr (std::endian::native == std::endian::little)
        u = std::byteswap(u);
    std::memcpy(aby.subspan(uOff, sizeof u).data(), &u, sizeof u);
}
inline void putU16(std::span<std::uint8_t> aby, std::size_t uOff, std::uint16_t u) {
    putBigEndian(aby, uOff, u);
}
inline void putU32(std::span<std::uint8_t> aby, std::size_t uOff, std::uint32_t u) {
    putBigEndian(aby, uOff, u);
}
inline void putU64(std::span<std::uint8_t> aby, std::size_t uOff, std::uint64_t u) {
    putBigEndian(aby, uOff, u);
}
void appendU16(Bytes& aby, std::uint16_t u);
void appendU32(Bytes& aby, std::uint32_t u);
void appendU64(Bytes& aby, std::uint64_t u);

// ---- messages --------------------------------------------------------------------------

// A new message of 52 + total parcel bytes: the header as described at the
// top, then the parcels in order.
Bytes makeMessage(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uSessionNumber,
                  std::uint64_t uNonce, std::uint32_t uRequestNumber, std::uint8_t uCharset,
                  std::span<const Bytes> aParcels);

// A message written once and sent: its storage is taken without being
// zeroed first.
class MessageBlock {
public:
    explicit MessageBlock(std::size_t uSize)
        : m_pby(std::make_unique_for_overwrite<std::uint8_t[]>(uSize)), m_uSize(uSize) {}
    std::uint8_t* data() { return m_pby.get(); }
    std::size_t size() const { return m_uSize; }
    ByteView bytes() const { return {m_pby.get(), m_uSize}; }
    operator ByteView() const { return bytes(); }

private:
    std::unique_ptr<std::uint8_t[]> m_pby;
    std::size_t m_uSize = 0;
};

// Parcels a message carries among the others, written in place: uBytes
// before aParcels[uAt] (after them all when uAt is their count) that
// fnWrite writes from the pointer it is given on.
struct InPlaceParcels {
    std::size_t uAt = 0;
    std::size_t uBytes = 0;
    std::function<void(std::uint8_t*)> fnWrite;
};

// makeMessage with the parcels of block among aParcels: the same bytes as
// when block's bytes were one more parcel at uAt, copied once less.
MessageBlock makeMessage(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uSessionNumber,
                         std::uint64_t uNonce, std::uint32_t uRequestNumber, std::uint8_t uCharset,
                         std::span<const Bytes> aParcels, const InPlaceParcels& block);

// Header readers; a view shorter than the header yields 0 / false.
std::uint32_t MessageBodyLength(ByteView header);
bool inTransaction(ByteView header);
std::uint32_t messageRequestNumber(ByteView header);
std::uint32_t messageSessionNumber(ByteView header);
// Writes the body length into both of its header fields.
void setMessageBodyLength(std::span<std::uint8_t> header, std::uint32_t uLength);

// "<kind> <class>", e.g. "Start Response"; "" for fewer than 52 bytes.
std::string MessageTitle(ByteView message);

// ---- parcels ---------------------------------------------------------------------------

// The length of the header of a parcel whose body holds uBody bytes: the
// short form's when header plus body fit in 65,535 bytes, else the long
// form's.
constexpr std::size_t parcelHeaderLengthForBody(std::size_t uBody) {
    return kShortParcelHeaderLength + uBody <= kMaxShortParcelLength ? kShortParcelHeaderLength
                                                                     : kLongParcelHeaderLength;
}
// The length of the body of a parcel of uLength bytes (header included)
// whose header follows that rule.
constexpr std::size_t parcelBodyLengthForLength(std::size_t uLength) {
    return uLength - parcelHeaderLengthForBody(uLength - kShortParcelHeaderLength);
}
// Writes the header of a parcel of the flavor whose body holds uBody bytes at
// the start of `parcel` (parcelHeaderLengthForBody(uBody) bytes, which it
// returns); the length it writes counts the header.
inline std::size_t putParcelHeader(std::span<std::uint8_t> parcel, std::uint16_t uFlavor,
                                   std::size_t uBody) {
    const std::size_t uHeader = parcelHeaderLengthForBody(uBody);
    if (uHeader == kShortParcelHeaderLength) {
        putU16(parcel, 0, uFlavor);
        putU16(parcel, 2, static_cast<std::uint16_t>(uHeader + uBody));
    } else {
        putU16(parcel, 0, static_cast<std::uint16_t>(uFlavor | kParcelLongFormBit));
        putU16(parcel, 2, 0);
        putU32(parcel, 4, static_cast<std::uint32_t>(uHeader + uBody));
    }
    return uHeader;
}

// Concatenates the byte strings as the body, behind the header of
// putParcelHeader.
Bytes makeParcel(std::uint16_t uFlavor, std::initializer_list<ByteView> aBodyParts);
Bytes makeParcel(std::uint16_t uFlavor, std::span<const ByteView> aBodyParts);
void copyByteSlicesInto(std::span<std::uint8_t> dest, std::span<const ByteView> aParts);

// Readers of one parcel view (a range from the parcel's first byte to the end
// of the message body). They never read past the view: too short a view
// yields 0.
inline std::uint16_t rawParcelFlavor(ByteView view) {
    return view.size() >= 2 ? getU16(view, 0) : 0;
}
inline std::uint16_t cookedParcelFlavor(ByteView view) {
    return rawParcelFlavor(view) & 0x7FFFu;
}
bool isAPH(ByteView view);
std::size_t parcelHeaderLength(ByteView view);
std::uint32_t parcelLength(ByteView view);

// Walkers that do not check: a parcel that runs past its view is silently
// cut to it, and a malformed one just ends the walk. Decoders use the checked
// walks below instead.
namespace unchecked {
// The parcel's body, cut to what the view holds.
ByteView constrainedParcelBody(ByteView view);
std::int64_t remainingBytesAfterParcel(ByteView view);
bool hasNextParcel(ByteView view);
// The view after this parcel (empty when the parcel runs to or past the end).
ByteView nextParcel(ByteView view);
// Cooked flavor of the next parcel; 0 when there is none.
std::uint16_t peekNextCookedParcelFlavor(ByteView view);
}  // namespace unchecked

// The header of the parcel the view starts with, read once: its cooked flavor,
// header length and length, and whether it is whole (what checkParcel checks).
struct ParcelFrame {
    std::uint16_t uFlavor = 0;
    std::size_t uHeader = 0;
    std::uint32_t uLength = 0;
    bool bWhole = false;
    ByteView body(ByteView view) const { return view.subspan(uHeader, uLength - uHeader); }
};
inline ParcelFrame parcelFrame(ByteView view) {
    ParcelFrame f;
    const std::uint16_t uRaw = rawParcelFlavor(view);
    f.uFlavor = uRaw & 0x7FFFu;
    const bool bLong = (uRaw & kParcelLongFormBit) != 0;
    f.uHeader = bLong ? kLongParcelHeaderLength : kShortParcelHeaderLength;
    if (view.size() < f.uHeader)
        return f;
    f.uLength = bLong ? getU32(view, 4) : getU16(view, 2);
    f.bWhole = f.uLength >= f.uHeader && f.uLength <= view.size();
    return f;
}

// Checks that the view starts with a whole parcel: its header is complete, its
// length is at least its header length and does not run past the view.
Status checkParcel(ByteView view, const ErrorOrigin& origin = {});
// The body of a checked parcel.
Result<ByteView> parcelBody(ByteView view, const ErrorOrigin& origin = {});

// One view per parcel, from the given one to the last; each runs to the end
// of the body. An empty view gives no parcel. A malformed parcel ends the
// walk with a driver error naming it.
Result<std::vector<ByteView>> getParcelHeadersFromCurrent(ByteView view,
                                                          const ErrorOrigin& origin = {});
// The same over the body of a whole message, with the checks of
// checkMessageParcels: both walk a message alike and refuse the same messages.
Result<std::vector<ByteView>> getParcelHeadersFromMessage(ByteView message,
                                                          const ErrorOrigin& origin = {});

// The checks of getParcelHeadersFromMessage without keeping a view per parcel
// (a reply of a few megabytes holds tens of thousands of rows): the view from
// the first parcel to the end (empty for a body without parcels), whether
// one of the parcels is an ENDREQUEST and whether one is a FAILURE or ERROR.
// An ENDREQUEST ends the response: one that is not the message's last parcel,
// or that comes right after a parcel it may not follow, is an error.
// Whether an ENDREQUEST may come right after a parcel of this flavor (0: the
// response's first parcel). It ends the response after a statement's status or
// its end, never where a row, a row's next part or the end of the rows belongs
// (after the metadata or a row).
bool endRequestMayFollow(std::uint16_t uFlavor);

// The error of a parcel the response's grammar has no place for: its flavor's
// name and number.
inline constexpr std::string_view kUnexpectedResponseParcel =
    "The Quendral Database provided unexpected response parcel %v %v";

struct MessageParcels {
    ByteView first;
    bool bEndRequest = false;
    bool bFailure = false;
};
Result<MessageParcels> checkMessageParcels(ByteView message, const ErrorOrigin& origin = {});

// ---- parcel-body cursor -----------------------------------------------------------------

// Big-endian reader over a parcel body. A read past the end yields 0 / empty,
// reads nothing and marks the cursor as overrun; the mark stays, so a decoder
// reads its fields and tests ok() once.
class ParcelCursor {
public:
    ParcelCursor() = default;
    explicit ParcelCursor(ByteView aby) : m_aby(aby) {}

    std::uint8_t consumeByte();
    std::uint16_t consumeShort();
    std::uint32_t consumeInt();
    std::uint64_t consumeLong();
    ByteView consumeBytes(std::size_t n);
    void skipByte() { skip(1); }
    void skipShort() { skip(2); }
    void skipInt() { skip(4); }
    void skipLong() { skip(8); }
    void skip(std::size_t n);
    // A 16-bit byte count and that many bytes, as text.
    std::string deserializeVarchar();

    bool ok() const { return !m_bOverrun; }
    std::size_t position() const { return m_uPos; }
    std::size_t remaining() const { return m_aby.size() - m_uPos; }
    bool has(std::size_t n) const { return remaining() >= n; }
    ByteView rest() const { return m_aby.subspan(m_uPos); }

private:
    bool take(std::size_t n);

    ByteView m_aby;
    std::size_t m_uPos = 0;
    bool m_bOverrun = false;
};

// ---- dumps -------------------------------------------------------------------------------

// A copy of a message for a hex dump in which the body of every logon parcel
// (PCLLOGON, the one that carries the password) is overwritten with '*'. A
// protected message is returned unchanged (its body is a token, not parcels).
Bytes maskSecretsForDump(ByteView message);

}  // namespace quendralsql
