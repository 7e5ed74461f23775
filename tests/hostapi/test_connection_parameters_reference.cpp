// docs/connection-parameters.md against the parser: the same keys, each listed once,
// each with the default a connection made through the C functions gets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostapi/HostJSON.h"
#include "quendralsql/ConParams.h"
#include "quendralsql/UtilFormat.h"

namespace {

struct Reference {
    std::map<std::string, std::string> mapDefaults;  // key -> default as documented
    std::vector<std::string> asListedTwice;
};

// The key and the default of a row "| `key` | `"default"` | meaning |" (the
// default written as a JSON string); nothing for other lines.
std::optional<std::pair<std::string, std::string>> rowCells(std::string_view s) {
    if (!s.starts_with("| `"))
        return std::nullopt;
    s.remove_prefix(3);
    const std::size_t uKeyEnd = s.find("` | `");
    if (uKeyEnd == std::string_view::npos)
        return std::nullopt;
    std::string sKey(s.substr(0, uKeyEnd));
    s.remove_prefix(uKeyEnd + 5);
    const std::size_t uDefaultEnd = s.find("` |");
    if (uDefaultEnd == std::string_view::npos)
        return std::nullopt;
    const auto json = nlohmann::json::parse(s.substr(0, uDefaultEnd), nullptr, false);
    if (!json.is_string())
        return std::nullopt;
    return std::pair{std::move(sKey), json.get<std::string>()};
}

Reference readReference() {
    std::ifstream in(QSQL_SOURCE_DIR "/docs/connection-parameters.md");
    EXPECT_TRUE(in) << "docs/connection-parameters.md cannot be read";
    Reference ref;
    std::string sLine;
    while (std::getline(in, sLine)) {
        auto cells = rowCells(sLine);
        if (cells && !ref.mapDefaults.emplace(cells->first, cells->second).second)
            ref.asListedTwice.push_back(cells->first);
    }
    return ref;
}

TEST(ConnectionParametersReference, ListsEveryKeyOfTheParserOnce) {
    const Reference ref = readReference();
    EXPECT_TRUE(ref.asListedTwice.empty()) << "listed twice: " << ref.asListedTwice.front();
    std::set<std::string> asParser;
    for (std::string_view sKey : quendralsql::conParamKeys())
        asParser.emplace(sKey);
    std::set<std::string> asMissing, asUnknown;
    for (const auto& sKey : asParser)
        if (!ref.mapDefaults.contains(sKey))
            asMissing.insert(sKey);
    for (const auto& [sKey, sDefault] : ref.mapDefaults)
        if (!asParser.contains(sKey))
            asUnknown.insert(sKey);
    EXPECT_TRUE(asMissing.empty())
        << "keys the reference does not list: " << quendralsql::listText(asMissing);
    EXPECT_TRUE(asUnknown.empty())
        << "keys the parser does not know: " << quendralsql::listText(asUnknown);
}

TEST(ConnectionParametersReference, DefaultsAreThoseOfAHostConnection) {
    // What a host's connection gets from a text that names nothing, or names it null.
    auto params = hostapi::parseHostConParams("{}");
    ASSERT_TRUE(params) << params.error().text();
    for (const auto& [sKey, sDefault] : readReference().mapDefaults) {
        auto nulled = hostapi::parseHostConParams("{\"" + sKey + "\":null}");
        ASSERT_TRUE(nulled) << sKey << ": " << nulled.error().text();
        EXPECT_EQ(quendralsql::conParamText(*nulled, sKey), sDefault) << sKey << " null";
        auto sValue = quendralsql::conParamText(*params, sKey);
        ASSERT_TRUE(sValue) << sKey;
        EXPECT_EQ(sDefault, *sValue) << sKey;
    }
}

}  // namespace
