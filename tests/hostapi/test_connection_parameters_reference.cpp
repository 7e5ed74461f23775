// docs/connection-parameters.md against the parser: the same keys, each listed once,
// each with the default a connection made through the C functions gets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "hostapi/HostJSON.h"
#include "quendralsql/ConParams.h"

namespace {

struct Reference {
    std::map<std::string, std::string> mapDefaults;  // key -> default as documented
    std::vector<std::string> asListedTwice;
};

// The rows "| `key` | `"default"` | meaning |" of the reference's tables.
Reference readReference() {
    std::ifstream in(QSQL_SOURCE_DIR "/docs/connection-parameters.md");
    EXPECT_TRUE(in) << "docs/connection-parameters.md cannot be read";
    static const std::regex kRow(R"re(^\| `([A-Za-z0-9_]+)` \| `("(?:[^"\\]|\\.)*")` \|)re");
    Reference ref;
    std::string sLine;
    while (std::getline(in, sLine)) {
        std::smatch m;
        if (!std::regex_search(sLine, m, kRow))
            continue;
        const std::string sDefault = nlohmann::json::parse(m[2].str()).get<std::string>();
        if (!ref.mapDefaults.emplace(m[1].str(), sDefault).second)
            ref.asListedTwice.push_back(m[1].str());
    }
    return ref;
}

std::string listText(const std::set<std::string>& as) {
    std::ostringstream out;
    for (const auto& s : as)
        out << ' ' << s;
    return out.str();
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
    EXPECT_TRUE(asMissing.empty()) << "keys the reference does not list:" << listText(asMissing);
    EXPECT_TRUE(asUnknown.empty()) << "keys the parser does not know:" << listText(asUnknown);
}

TEST(ConnectionParametersReference, DefaultsAreThoseOfAHostConnection) {
    const std::string sHostDefaults =
        quendralsql::encodeConParamsJSON(hostapi::hostConnectionDefaults());
    auto params = quendralsql::ParseConParams(sHostDefaults);
    ASSERT_TRUE(params) << params.error().text();
    for (const auto& [sKey, sDefault] : readReference().mapDefaults) {
        auto sValue = quendralsql::conParamText(*params, sKey);
        ASSERT_TRUE(sValue) << sKey;
        EXPECT_EQ(sDefault, *sValue) << sKey;
    }
}

}  // namespace
