#include "hostapi/HostJSON.h"

#include <algorithm>

#include "quendralsql/JSONText.h"
#include "quendralsql/Util.h"

namespace hostapi {

namespace {

using platform::SecretText;
using quendralsql::JSONValue;

// Decodes a text that must be a JSON object or null.
std::expected<JSONValue, std::string> decodeObject(std::string_view sInput) {
    auto value = quendralsql::decodeJSON(sInput);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (value->kind != JSONValue::Kind::Object && value->kind != JSONValue::Kind::Null)
        return std::unexpected("json: cannot decode " + std::string(value->kindName()) +
                               " into an object");
    return value;
}

SecretText encoded(const JSONValue& value) {
    SecretText s;
    quendralsql::encodeJSON(value, s);
    return s;
}

}  // namespace

std::expected<SecretText, std::string> combineJSON(std::string_view sFirst,
                                                   std::string_view sSecond) {
    auto first = decodeObject(sFirst);
    if (!first)
        return std::unexpected(std::move(first.error()));
    auto second = decodeObject(sSecond);
    if (!second)
        return std::unexpected(std::move(second.error()));
    if (second->kind == JSONValue::Kind::Null)
        return SecretText(std::string_view("null"));
    JSONValue merged = std::move(*first);
    merged.kind = JSONValue::Kind::Object;
    for (auto& [sKey, value] : second->o)
        merged.set(sKey, std::move(value));
    return encoded(merged);
}

std::expected<SecretText, std::string> addDefaultValuesToJSON(
    std::string_view sInput, const std::map<std::string, std::string>& mapDefaults) {
    auto input = decodeObject(sInput);
    if (!input)
        return std::unexpected(std::move(input.error()));
    if (input->kind == JSONValue::Kind::Null)
        return SecretText(std::string_view("null"));
    for (const auto& [sKey, sValue] : mapDefaults) {
        const bool bPresent = std::any_of(
            input->o.begin(), input->o.end(),
            [&](const JSONValue::Member& m) { return quendralsql::equalFoldASCII(m.sKey, sKey); });
        if (!bPresent)
            input->o.push_back({sKey, JSONValue::string(sValue)});
    }
    return encoded(*input);
}

const std::map<std::string, std::string>& hostConnectionDefaults() {
    static const auto* s_p = new std::map<std::string, std::string>{{"quendral_values", "true"}};
    return *s_p;
}

}  // namespace hostapi
