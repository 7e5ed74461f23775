// Message and parcel framing as the database reads and writes it.
//
// A message is a 52-byte big-endian header followed by a body of parcels. A parcel has a
// 4-byte header (u16 flavor, u16 length including the header) or, when the flavor carries
// 0x8000, an 8-byte header (u16 flavor, u16 zero, u32 length including the header).
// Everything here is a pure function over byte views and checks every length it reads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testdb {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderLength = 52;
inline constexpr std::uint8_t kProtocolVersion = 3;
inline constexpr std::uint8_t kCharsetUtf8 = 191;

enum MessageClass : std::uint8_t { kClassRequest = 1, kClassResponse = 2 };
inline constexpr std::uint8_t kClassProtected = 0x80;

enum MessageKind : std::uint8_t {
    kKindAssign = 1,
    kKindReassign = 2,
    kKindConnect = 3,
    kKindReconnect = 4,
    kKindStart = 5,
    kKindContinue = 6,
    kKindAbort = 7,
    kKindLogoff = 8,
    kKindTest = 9,
    kKindConfig = 10,
    kKindAuthMethods = 11,
    kKindSSO = 12,
    kKindElicit = 13,
};

// Parcel flavors this server reads or writes.
enum Flavor : std::uint16_t {
    kPclRequest = 1,
    kPclData = 3,
    kPclResp = 4,
    kPclAbort = 6,
    kPclCancel = 7,
    kPclSuccess = 8,
    kPclFailure = 9,
    kPclRecord = 10,
    kPclEndStatement = 11,
    kPclEndRequest = 12,
    kPclLogon = 36,
    kPclLogoff = 37,
    kPclUcAbort = 40,
    kPclConfig = 42,
    kPclConfigResp = 43,
    kPclError = 49,
    kPclIndicData = 68,
    kPclIndicReq = 69,
    kPclDataInfo = 71,
    kPclOptions = 85,
    kPclPrepInfo = 86,
    kPclConnect = 88,
    kPclPrepInfoX = 125,
    kPclLsn = 89,
    kPclAssign = 100,
    kPclAssignRsp = 101,
    kPclSessOpt = 114,
    kPclSsoReq = 132,
    kPclSsoResp = 134,
    kPclMultipartData = 140,
    kPclEndMultipartData = 141,
    kPclMultipartIndicData = 142,
    kPclEndMultipartIndicData = 143,
    kPclMultipartRecord = 144,
    kPclEndMultipartRecord = 145,
    kPclDataInfoX = 146,
    kPclElicitData = 150,
    kPclElicitFile = 151,
    kPclElicitDataReceived = 152,
    kPclBigResp = 153,
    kPclBigKeepResp = 154,
    kPclGtwConfig = 165,
    kPclClientConfig = 166,
    kPclAuthMech = 167,
    kPclStatementInfo = 169,
    kPclStatementInfoEnd = 170,
    kPclMultiTsr = 128,
    kPclSpOptions = 129,
    kPclResultSet = 172,
    kPclClientAttributes = 189,
    kPclStmtError = 192,
    kPclStmtStatus = 205,
    kPclSecurityPolicy = 206,
};

const char* messageKindName(std::uint8_t uKind);

struct MessageHeader {
    std::uint8_t uVersion = kProtocolVersion;
    std::uint8_t uClass = kClassResponse;  // with kClassProtected when the body is wrapped
    std::uint8_t uKind = 0;
    std::uint8_t uFlags = 0;  // bit 0: the session is inside a transaction
    std::uint32_t uBodyLength = 0;
    std::uint32_t uSessionNumber = 0;
    std::uint64_t uNonce = 0;
    std::uint32_t uRequestNumber = 0;
    std::uint8_t uCharset = kCharsetUtf8;
};

// Decodes the 52 header bytes; refuses a wrong protocol version, an unknown class or kind,
// and a body longer than uMaxBody (checked before anything is allocated for it).
std::expected<MessageHeader, std::string> parseHeader(ByteView header, std::uint32_t uMaxBody);

// Writes the header (its body length taken from the body) followed by the body.
Bytes buildMessage(MessageHeader header, ByteView body);

// Sets the body length field of a whole message (header and body) to the number of bytes
// past its header, after the body was replaced (wrapped or unwrapped). The message must
// hold at least the header.
void setBodyLength(Bytes& message);

struct Parcel {
    std::uint16_t uFlavor = 0;  // cooked: without the 0x8000 long-form bit
    bool bLongForm = false;
    ByteView body;
};

// Splits a message body into parcels. Every parcel must lie wholly inside the body, the
// long form must carry zeros in bytes 2-3, and the parcels must fill the body exactly.
std::expected<std::vector<Parcel>, std::string> splitParcels(ByteView body);

// One parcel: the short form while header plus body fit 65,535 bytes, else the long form.
Bytes makeParcel(std::uint16_t uFlavor, ByteView body = {});
void appendParcel(Bytes& out, std::uint16_t uFlavor, ByteView body = {});

// The bytes as upper-case hex digits, two per byte (journal fields).
std::string hexOf(ByteView v);

// Big-endian writer.
class Writer {
public:
    Writer& u8(std::uint8_t v);
    Writer& u16(std::uint16_t v);
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& bytes(ByteView v);
    Writer& text(std::string_view s);
    Writer& zeros(std::size_t n);
    // u16 byte count followed by the text
    Writer& varchar(std::string_view s);
    // the text cut or padded with blanks to exactly n bytes
    Writer& fixedText(std::string_view s, std::size_t n);
    const Bytes& data() const { return m_aby; }
    Bytes take() { return std::move(m_aby); }
    std::size_t size() const { return m_aby.size(); }

private:
    Bytes m_aby;
};

// Big-endian reader over a view. A read past the end yields zeros and marks the reader
// failed; callers test failed() once after a group of reads.
class Reader {
public:
    explicit Reader(ByteView v) : m_view(v) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    ByteView bytes(std::size_t n);
    std::string text(std::size_t n);
    void skip(std::size_t n);
    std::size_t remaining() const { return m_view.size() - m_uPos; }
    std::size_t position() const { return m_uPos; }
    bool failed() const { return m_bFailed; }

private:
    bool need(std::size_t n);
    ByteView m_view;
    std::size_t m_uPos = 0;
    bool m_bFailed = false;
};

inline ByteView asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace testdb
