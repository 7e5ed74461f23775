#include "hostapi/HostJSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace hostapi {

namespace {

using json = nlohmann::json;

void appendNumber(std::string& s, double d) {
    char ac[64];
    const double dAbs = std::fabs(d);
    const bool bExponent = dAbs != 0 && (dAbs < 1e-6 || dAbs >= 1e21);
    auto res = std::to_chars(ac, ac + sizeof ac, d,
                             bExponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string sNum(ac, res.ptr);
    if (bExponent) {
        // e-07 -> e-7, e+07 -> e+7
        const auto e = sNum.find('e');
        if (e != std::string::npos && e + 2 < sNum.size() && sNum[e + 2] == '0' &&
            e + 3 < sNum.size())
            sNum.erase(e + 2, 1);
    }
    s += sNum;
}

void appendString(std::string& s, const std::string& sText) {
    static constexpr char kHex[] = "0123456789abcdef";
    s += '"';
    for (std::size_t i = 0; i < sText.size(); ++i) {
        const auto c = static_cast<unsigned char>(sText[i]);
        switch (c) {
            case '"':
                s += "\\\"";
                continue;
            case '\\':
                s += "\\\\";
                continue;
            case '\n':
                s += "\\n";
                continue;
            case '\r':
                s += "\\r";
                continue;
            case '\t':
                s += "\\t";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            s += "\\u00";
            s += kHex[c >> 4];
            s += kHex[c & 0xF];
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8 / A9) are escaped so the text is safe in scripts.
        if (c == 0xE2 && i + 2 < sText.size() && static_cast<unsigned char>(sText[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(sText[i + 2]) & 0xFE) == 0xA8) {
            s += static_cast<unsigned char>(sText[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        s += static_cast<char>(c);
    }
    s += '"';
}

void encode(std::string& s, const json& j) {
    switch (j.type()) {
        case json::value_t::object: {
            s += '{';
            bool bFirst = true;
            for (const auto& [k, v] : j.items()) {  // object_t is a std::map: byte order
                if (!bFirst)
                    s += ',';
                bFirst = false;
                appendString(s, k);
                s += ':';
                encode(s, v);
            }
            s += '}';
            return;
        }
        case json::value_t::array: {
            s += '[';
            for (std::size_t i = 0; i < j.size(); ++i) {
                if (i)
                    s += ',';
                encode(s, j[i]);
            }
            s += ']';
            return;
        }
        case json::value_t::string:
            appendString(s, j.get_ref<const std::string&>());
            return;
        case json::value_t::boolean:
            s += j.get<bool>() ? "true" : "false";
            return;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            appendNumber(s, j.get<double>());
            return;
        default:
            s += "null";
            return;
    }
}

// Parameter objects nest a level or two. A deeper text is refused before it is parsed, so
// that the encoder's recursion over the parsed value cannot run out of stack.
constexpr std::size_t kMaxNesting = 512;

// The text as the parser gets it: outside strings, every integer token "-0" becomes
// "-0.0", which the parser keeps as the negative zero it is (read as an integer it would
// lose its sign, and the merged text would say 0). Refuses a text nested deeper than
// kMaxNesting; anything else that is not JSON is left for the parser to refuse.
std::expected<std::string, std::string> prepareText(std::string_view sText) {
    std::string s;
    s.reserve(sText.size());
    std::size_t uDepth = 0;
    bool bInString = false;
    for (std::size_t i = 0; i < sText.size(); ++i) {
        const char c = sText[i];
        s += c;
        if (bInString) {
            if (c == '\\' && i + 1 < sText.size())
                s += sText[++i];
            else if (c == '"')
                bInString = false;
            continue;
        }
        switch (c) {
            case '"':
                bInString = true;
                break;
            case '[':
            case '{':
                if (++uDepth > kMaxNesting)
                    return std::unexpected("json: the text nests deeper than " +
                                           std::to_string(kMaxNesting) + " levels");
                break;
            case ']':
            case '}':
                if (uDepth > 0)
                    --uDepth;
                break;
            case '-': {
                const bool bZero = i + 1 < sText.size() && sText[i + 1] == '0';
                const bool bMore =
                    i + 2 < sText.size() &&
                    std::string_view("0123456789.eE").find(sText[i + 2]) != std::string_view::npos;
                if (bZero && !bMore) {
                    s += "0.0";
                    ++i;
                }
                break;
            }
            default:
                break;
        }
    }
    return s;
}

// Decodes a text that must be a JSON object or null.
std::expected<json, std::string> decodeObject(std::string_view sInput) {
    auto prepared = prepareText(sInput);
    if (!prepared)
        return std::unexpected(prepared.error());
    const std::string& sText = *prepared;
    json j = json::parse(sText.begin(), sText.end(), nullptr, false);
    if (j.is_discarded())
        return std::unexpected(std::string("json: the text is not valid JSON"));
    if (!j.is_object() && !j.is_null())
        return std::unexpected(std::string("json: cannot decode ") + j.type_name() +
                               " into an object");
    return j;
}

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

}  // namespace

std::expected<std::string, std::string> combineJSON(std::string_view sFirst,
                                                    std::string_view sSecond) {
    auto first = decodeObject(sFirst);
    if (!first)
        return std::unexpected(first.error());
    auto second = decodeObject(sSecond);
    if (!second)
        return std::unexpected(second.error());
    if (second->is_null())
        return std::string("null");
    json merged = first->is_null() ? json::object() : *first;
    for (const auto& [k, v] : second->items())
        merged[k] = v;
    std::string s;
    encode(s, merged);
    return s;
}

std::expected<std::string, std::string> addDefaultValuesToJSON(
    std::string_view sInput, const std::map<std::string, std::string>& mapDefaults) {
    auto input = decodeObject(sInput);
    if (!input)
        return std::unexpected(input.error());
    if (input->is_null())
        return std::string("null");
    json merged = *input;
    for (const auto& [sKey, sValue] : mapDefaults) {
        const std::string sLower = lower(sKey);
        const bool bPresent =
            std::any_of(merged.items().begin(), merged.items().end(),
                        [&](const auto& kv) { return lower(kv.key()) == sLower; });
        if (!bPresent)
            merged[sKey] = sValue;
    }
    std::string s;
    encode(s, merged);
    return s;
}

}  // namespace hostapi
