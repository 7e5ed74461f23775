// JSON texts that may carry secrets (connection parameters with their password and logon
// data): a strict reader whose string values live in wiped storage, and the compact writer
// of the host interface. Neither ever quotes the text in an error.
//
//     auto value = decodeJSON(sText);            // the whole text is one value
//     if (!value) return fail(value.error());    // "json: ... at offset N"
//     SecretText sOut;
//     encodeJSON(*value, sOut);                  // {"a":1,"b":"x"}
//
// Reading follows RFC 8259: UTF-8 only (a leading byte-order mark is skipped), no comments,
// numbers become 64-bit floating-point values (one too large for that is refused, one too
// small reads as zero with its sign) and keep the text they were read from. A text that
// opens more than kMaxJSONNesting arrays or objects at once is refused before it is read.
//
// Writing is compact with the object keys in ascending byte order (of duplicate keys the
// last one wins), "<", ">" and "&" escaped as \u003c, \u003e and \u0026, U+2028 and U+2029
// escaped, bytes that are not UTF-8 written as U+FFFD, a number read with the text it was
// read from (a whole number beyond 2^53 stays exact), and a number made here as the shortest
// text that reads back as the same value.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SecretText.h"

namespace quendralsql {

inline constexpr std::size_t kMaxJSONNesting = 512;

// One member of an object (defined below: it holds a whole value).
struct JSONMember;

struct JSONValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    using Member = JSONMember;

    Kind kind = Kind::Null;
    bool b = false;
    double d = 0;
    platform::SecretText sNumber;  // a number's text as read; empty for one made here
    platform::SecretText s;
    std::vector<JSONValue> a;
    std::vector<Member> o;  // in the order of the text, duplicates kept

    static JSONValue string(std::string_view sText);
    // The value of the last member with exactly this key.
    const JSONValue* find(std::string_view sKey) const;
    // Replaces every member with exactly this key, or adds one.
    void set(std::string_view sKey, JSONValue value);
    // "null", "bool", "number", "string", "array" or "object".
    std::string_view kindName() const;
};

struct JSONMember {
    std::string sKey;
    JSONValue value;
};

// The refusal of a text nested deeper than kMaxJSONNesting, or nothing. It only counts
// brackets outside strings: it runs before anything else walks the text.
std::optional<std::string> checkJSONNesting(std::string_view sText);

// The text is one value: only white space may follow it.
std::expected<JSONValue, std::string> decodeJSON(std::string_view sText);

void encodeJSON(const JSONValue& value, platform::SecretText& sOut);
// One JSON string, quotes included.
void encodeJSONString(std::string_view s, platform::SecretText& sOut);

}  // namespace quendralsql
