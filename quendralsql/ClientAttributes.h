// The client-attributes parcel of the Connect message: who the client is
// (host, process, user, program, driver version, run time), the session's
// network endpoints and its security settings, as numbered items
//
//   [u16 id][u16 value length][value]
//
// Text items carry the character-set code 0xBF (UTF-8) and then at most 500
// characters; port items a 16-bit port; letter items one ASCII letter. The
// end item 0x7FFF with no value is always last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quendralsql/WireProtocol.h"

namespace quendralsql {

class quendralConnection;

inline constexpr std::uint16_t kClientAttributeEnd = 0x7FFF;
inline constexpr std::size_t kMaxClientAttributeRunes = 500;

// The text cut after the nth character (UTF-8 code points; an invalid byte
// counts as one).
std::string substringToRune(std::string_view s, std::size_t n);

// Item builders (appended to the body).
void serializeStringAttribute(Bytes& aby, std::uint16_t uId, std::string_view sText);
void serializePortAttribute(Bytes& aby, std::uint16_t uId, std::uint16_t uPort);
void serializeLetterAttribute(Bytes& aby, std::uint16_t uId, char cLetter);

// The settings text of item 30 ("VR=...;SCS=UTF8;...;BA=N;").
std::string clientSettingsText(const quendralConnection& con);

// The transport-security letter of item 58.
char transportSecurityLetter(const quendralConnection& con);

// The whole PCLCLIENTATTRIBUTES parcel, header included.
Bytes composeClientAttributesParcel(const quendralConnection& con);

}  // namespace quendralsql
