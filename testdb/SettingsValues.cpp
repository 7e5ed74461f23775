/*
 * Checks JSON values against the type and size a setting wants and hands them back as C++ values.
 * A mismatch is recorded in m_sError, by refuse() or by isObject() itself, and only the first one
 * is kept. Reading goes on after an error with fallback values, so results count only if failed()
 * is still false at the end. versionBytes() uses no reader and reports bad text as nullopt.
 */
#include "testdb/SettingsValues.h"

#include <algorithm>
#include <charconv>

namespace testdb {

namespace {

// A value as the error shows it: its JSON text, cut after 60 bytes.
std::string shown(const nlohmann::json& v) {
    // With the replace handler, invalid UTF-8 in a refused value becomes a replacement character;
    // the default handler would throw here.
    std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (s.size() > 60) {
        s.resize(60);
        s += "...";
    }
    return s;
}

}  // namespace

bool SettingReader::flag(const nlohmann::json& v, std::string_view sName) {
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    refuse(sName, v, "true or false");
    return false;
}

std::string SettingReader::text(const nlohmann::json& v, std::string_view sName,
                                std::size_t uMaxBytes, std::size_t uMinBytes) {
    if (v.is_string() && v.get_ref<const std::string&>().size() <= uMaxBytes &&
        v.get_ref<const std::string&>().size() >= uMinBytes) {
        return v.get<std::string>();
    }
    refuse(sName, v,
           uMaxBytes == std::numeric_limits<std::size_t>::max() ? std::string("a string")
           : uMinBytes == 1 && uMaxBytes == 1 ? std::string("a string of one character")
           : uMinBytes == uMaxBytes ? "a string of " + std::to_string(uMaxBytes) + " bytes"
           : "a string of " + std::to_string(uMinBytes) + " to " + std::to_string(uMaxBytes) +
                 " bytes");
    return {};
}

std::optional<std::array<std::uint8_t, 4>> versionBytes(std::string_view sVersion) {
    std::array<std::uint8_t, 4> a{};
    std::size_t uPos = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) {
            if (uPos >= sVersion.size() || sVersion[uPos] != '.') {
                return std::nullopt;
            }
            ++uPos;
        }
        unsigned uPart = 0;
        const char* pBegin = sVersion.data() + uPos;
        const auto [pEnd, ec] = std::from_chars(pBegin, sVersion.data() + sVersion.size(), uPart);
        // from_chars takes no sign or blank for an unsigned, so "+1" and " 1" fail. The length
        // limit refuses "0001", while "007" passes as 7.
        if (ec != std::errc() || pEnd == pBegin || pEnd - pBegin > 3 || uPart > 255) {
            return std::nullopt;
        }
        a[i] = static_cast<std::uint8_t>(uPart);
        uPos = static_cast<std::size_t>(pEnd - sVersion.data());
    }
    if (uPos != sVersion.size()) {
        return std::nullopt;
    }
    return a;
}

std::vector<std::string> SettingReader::texts(const nlohmann::json& v, std::string_view sName) {
    std::vector<std::string> a;
    if (isArray(v, sName)) {
        for (const auto& item : v) {
            // A refused item still adds an empty string, so the result keeps the array's length.
            a.push_back(text(item, sName));
        }
    }
    return a;
}

bool SettingReader::isObject(const nlohmann::json& v, std::string_view sName,
                             std::initializer_list<std::string_view> asKeys) {
    if (!v.is_object()) {
        refuse(sName, v, "an object");
        return false;
    }
    if (asKeys.size() == 0) {
        return true;
    }
    for (const auto& item : v.items()) {
        if (std::ranges::find(asKeys, std::string_view(item.key())) == asKeys.end()) {
            // Written here, not through refuse(), because the message names the unknown key
            // instead of showing the value; the first error must still survive.
            if (!failed()) {
                m_sError =
                    m_sWhat + " \"" + std::string(sName) + "\" has no key \"" + item.key() + "\"";
            }
            return false;
        }
    }
    return true;
}

bool SettingReader::isArray(const nlohmann::json& v, std::string_view sName) {
    if (v.is_array()) {
        return true;
    }
    refuse(sName, v, "an array");
    return false;
}

void SettingReader::refuse(std::string_view sName, const nlohmann::json& v,
                           std::string_view sWant) {
    // Later refusals often follow from the first, so they must not overwrite it.
    if (failed()) {
        return;
    }
    m_sError = m_sWhat + " \"" + std::string(sName) + "\": " + shown(v) + " is not " +
               std::string(sWant);
}

}  // namespace testdb
