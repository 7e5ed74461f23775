/*
 * Decodes two JSON texts, folds the second into the first and encodes the outcome; separately,
 * parses connection parameters over one shared set of defaults.
 */
#include "hostapi/HostJSON.h"

#include "quendralsql/JSONText.h"

namespace hostapi {

namespace {

using platform::SecretText;
using quendralsql::JSONValue;

// Decodes a text that must be a JSON object or null.
std::expected<JSONValue, std::string> decodeObject(std::string_view sInput) {
    auto value = quendralsql::decodeJSON(sInput);
    if (!value)
        return std::unexpected(std::move(value.error()));
    // Null passes with its kind unchanged, so the caller must turn it into an object.
    if (value->kind != JSONValue::Kind::Object && value->kind != JSONValue::Kind::Null)
        return std::unexpected("json: cannot decode " + std::string(value->kindName()) +
                               " into an object");
    return value;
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
    JSONValue merged = std::move(*first);
    // After a null first text the kind is still Null here, even once members are added.
    merged.kind = JSONValue::Kind::Object;
    // Replacement is whole, not recursive: {"a":{"x":1}} with {"a":{"y":2}} gives {"a":{"y":2}}.
    for (auto& [sKey, value] : second->o)
        merged.set(sKey, std::move(value));
    SecretText s;
    quendralsql::encodeJSON(merged, s);
    return s;
}

const quendralsql::ConParams& hostConnectionDefaults() {
    // Built once, on the first call, even when threads race; never deleted, so the reference stays
    // valid during process exit.
    static const auto* s_p = [] {
        auto* p = new quendralsql::ConParams();
        p->M_bQuendralValues = true;
        return p;
    }();
    return *s_p;
}

quendralsql::Result<quendralsql::ConParams> parseHostConParams(std::string_view sText) {
    return quendralsql::ParseConParams(sText, hostConnectionDefaults());
}

}  // namespace hostapi
