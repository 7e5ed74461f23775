// Parcel flavors of requests and result sets (the session core's own are in
// WireProtocol.h), and the item codes of StatementInfo parcels.
#pragma once

#include <cstdint>

namespace quendralsql {

// These numbers identify parcels on the wire, so they are fixed by the protocol and must not be
// renumbered to close gaps. They are 16 bits wide.
inline constexpr std::uint16_t PCLREQUEST = 1;
inline constexpr std::uint16_t PCLRESP = 4;
inline constexpr std::uint16_t PCLCANCEL = 7;
inline constexpr std::uint16_t PCLRECORD = 10;
inline constexpr std::uint16_t PCLENDSTATEMENT = 11;
inline constexpr std::uint16_t PCLENDREQUEST = 12;
inline constexpr std::uint16_t PCLINDICDATA = 68;
inline constexpr std::uint16_t PCLINDICREQ = 69;
inline constexpr std::uint16_t PCLDATAINFO = 71;
inline constexpr std::uint16_t PCLOPTIONS = 85;
inline constexpr std::uint16_t PCLPREPINFO = 86;
inline constexpr std::uint16_t PCLPREPINFOX = 125;
// The multipart flavors come in pairs, data then end: 142 is closed by 143, and 144 by 145.
inline constexpr std::uint16_t PCLMULTIPARTINDICDATA = 142;
inline constexpr std::uint16_t PCLENDMULTIPARTINDICDATA = 143;
inline constexpr std::uint16_t PCLMULTIPARTRECORD = 144;
inline constexpr std::uint16_t PCLENDMULTIPARTRECORD = 145;
inline constexpr std::uint16_t PCLDATAINFOX = 146;
inline constexpr std::uint16_t PCLELICITDATA = 150;
inline constexpr std::uint16_t PCLELICITFILE = 151;
inline constexpr std::uint16_t PCLBIGRESP = 153;
inline constexpr std::uint16_t PCLBIGKEEPRESP = 154;
inline constexpr std::uint16_t PCLSTATEMENTINFO = 169;
// A flavor of its own marks the end of StatementInfo, separate from the end-of-list layout, 4,
// used inside it.
inline constexpr std::uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr std::uint16_t PCLRESULTSET = 172;
inline constexpr std::uint16_t PCLSTMTERROR = 192;

// StatementInfo item layouts and contents.
inline constexpr std::uint16_t kLayoutFullContent = 1;
inline constexpr std::uint16_t kLayoutLimitedContent = 2;
// The layouts skip 3, so don't treat them as a dense range or use them as array indexes.
inline constexpr std::uint16_t kLayoutEndOfList = 4;
inline constexpr std::uint16_t kLayoutStructContent = 5;
// Content codes are numbered apart from layouts: 1 is kContentParamMarker here but
// kLayoutFullContent as a layout, so always compare a code with constants of its own kind.
inline constexpr std::uint16_t kContentParamMarker = 1;
inline constexpr std::uint16_t kContentRSSummary = 3;
inline constexpr std::uint16_t kContentParamValue = 8;

}  // namespace quendralsql
