// Connection-parameter texts a careless or hostile host hands to every entry that takes them
// (goParseParams, goCreateConnection and their jsgo and rgo forms): a value holding a NUL is
// refused with an error naming its key, a text nested 100,000 levels deep is refused with
// TRACE on, without a crash, and a connect without a host is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quendralsql.h"

namespace {

constexpr std::uint64_t kTrace = 1;

// The error text of an out-pointer, given back to the library.
std::string take(char* pc) {
    std::string s = pc != nullptr ? pc : "";
    if (pc != nullptr)
        goFreePointer(0, pc);
    return s;
}

// The R string pair (length + 1, address) as text.
std::string takeR(std::int32_t nBytes, std::uint64_t uPtr) {
    if (uPtr == 0)
        return "";
    char* pc = reinterpret_cast<char*>(static_cast<std::uintptr_t>(uPtr));
    std::string s(pc, nBytes > 0 ? static_cast<std::size_t>(nBytes - 1) : 0);
    goFreePointer(0, pc);
    return s;
}

struct Entry {
    const char* pszName;
    // The error the entry reports for the text; the connection handle it hands out is 0.
    std::function<std::string(std::string&)> call;
};

std::vector<Entry> entries() {
    auto create = [](std::string& s, auto fn) {
        std::uint64_t uCon = 0;
        const std::string sError = fn(s, uCon);
        EXPECT_EQ(uCon, 0u);
        return sError;
    };
    return {
        {"goParseParams",
         [](std::string& s) {
             char* pcError = nullptr;
             std::uint64_t uLog = 0;
             goParseParams(s.data(), &pcError, &uLog);
             return take(pcError);
         }},
        {"jsgoParseParams",
         [](std::string& s) {
             char* pcError = nullptr;
             std::uint64_t uLog = 0;
             jsgoParseParams(s.data(), &pcError, &uLog);
             return take(pcError);
         }},
        {"rgoParseParams",
         [](std::string& s) {
             char* pc = s.data();
             std::int32_t nBytes = 0, nImmediate = 0;
             std::uint64_t uPtr = 0, uLog = 0;
             rgoParseParams(&pc, &nBytes, &uPtr, &uLog, &nImmediate);
             return takeR(nBytes, uPtr);
         }},
        {"goCreateConnection",
         [create](std::string& s) {
             return create(s, [](std::string& t, std::uint64_t& uCon) {
                 char* pcError = nullptr;
                 char acVersion[] = "params";
                 goCreateConnection(kTrace, acVersion, t.data(), &pcError, &uCon);
                 return take(pcError);
             });
         }},
        {"jsgoCreateConnection",
         [create](std::string& s) {
             return create(s, [](std::string& t, std::uint64_t& uCon) {
                 char* pcError = nullptr;
                 char acVersion[] = "params";
                 jsgoCreateConnection(kTrace, acVersion, t.data(), &pcError, &uCon);
                 return take(pcError);
             });
         }},
        {"rgoCreateConnection",
         [create](std::string& s) {
             return create(s, [](std::string& t, std::uint64_t& uCon) {
                 std::uint64_t uLog = kTrace, uPtr = 0;
                 std::int32_t nBytes = 0;
                 char acVersion[] = "params";
                 char* pcVersion = acVersion;
                 char* pcParams = t.data();
                 rgoCreateConnection(&uLog, &pcVersion, &pcParams, &nBytes, &uPtr, &uCon);
                 return takeR(nBytes, uPtr);
             });
         }},
    };
}

TEST(HostParams, AValueHoldingNulIsRefusedNamingItsKey) {
    struct Case {
        const char* pszKey;
        std::string sText;
    } cases[] = {
        {"host", R"({"host":"localhost\u0000.evil","sslmode":"VERIFY-FULL"})"},
        {"sslca", R"({"host":"localhost","sslca":"root.pem\u0000junk"})"},
        {"password", R"({"user":"u","password":"Pa55\u0000Sekr3t"})"},
        {"dbs_port", R"({"dbs_port":"1025\u0000"})"},
    };
    for (const Entry& e : entries()) {
        for (const Case& c : cases) {
            std::string s = c.sText;
            const std::string sError = e.call(s);
            EXPECT_NE(sError.find(std::string("connection parameter \"") + c.pszKey +
                                  "\" holds a NUL character"),
                      std::string::npos)
                << e.pszName << ": " << sError;
            for (const char* pszValue : {"evil", "junk", "Pa55", "Sekr3t"})
                EXPECT_EQ(sError.find(pszValue), std::string::npos) << sError;
        }
    }
}

// A connect without a host is refused before any name is looked up; a text read for its log
// mask alone needs none.
TEST(HostParams, AConnectWithoutAHostIsRefused) {
    for (const Entry& e : entries()) {
        for (const char* pszText : {"{}", R"({"host":""})", R"({"user":"u","cop":"true"})"}) {
            std::string s = pszText;
            const std::string sError = e.call(s);
            if (std::string_view(e.pszName).ends_with("ParseParams")) {
                EXPECT_EQ(sError, "") << e.pszName << " " << pszText;
                continue;
            }
            EXPECT_NE(sError.find("A value must be specified for the host connection parameter"),
                      std::string::npos)
                << e.pszName << " " << pszText << ": " << sError;
            EXPECT_EQ(sError.find("lookup"), std::string::npos) << sError;
        }
    }
}

// Every entry reads the parameters with the same parser: a text that is not one JSON object
// with nothing but white space after it is refused by each of them, with the same first line
// and the decoder's description as the cause; white space after the object is no fault.
TEST(HostParams, EveryEntryRefusesTheSameTextsWithTheSameFirstLine) {
    const std::string sJSONFail = "Unable to parse JSON connection parameters";
    const auto firstLine = [](const std::string& s) { return s.substr(0, s.find('\n')); };
    std::string sNested513;
    for (int i = 0; i < 513; ++i)
        sNested513 += R"({"host":)";
    sNested513 += R"("h")";
    sNested513.append(513, '}');
    struct Case {
        std::string sText;
        std::string sFirstLine;  // empty: goParseParams accepts the text
        const char* pszCause;
    } cases[] = {
        {R"({"host":"h","log":"3"} garbage)", sJSONFail, "unexpected text after the value"},
        {R"({"log":"3"}{"log":"5"})", sJSONFail, "unexpected text after the value"},
        {"[]", sJSONFail, "an object is expected"},
        {R"(["host","h"])", sJSONFail, "an object is expected"},
        {R"("host")", sJSONFail, "an object is expected"},
        {"", sJSONFail, "unexpected end of the text"},
        {sNested513, sJSONFail, "nests deeper than 512 levels"},
        {R"({"partition":"ABCDEFGHIJKLMNOPQ"})",
         "A value of at most 16 bytes must be specified for the partition connection parameter, "
         "but the value \"ABCDEFGHIJKLMNOPQ\" of 17 bytes was specified",
         ""},
        {"{\"log\":\"3\"} \r\n\t ", "", ""},
    };
    for (const Entry& e : entries()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(e.pszName) + " " + c.sText.substr(0, 40));
            std::string s = c.sText;
            const std::string sError = e.call(s);
            if (c.sFirstLine.empty()) {
                // Read whole; a connect then misses its host.
                if (std::string_view(e.pszName).ends_with("ParseParams"))
                    EXPECT_EQ(sError, "");
                else
                    EXPECT_EQ(firstLine(sError),
                              "A value must be specified for the host connection parameter");
                continue;
            }
            EXPECT_EQ(firstLine(sError), c.sFirstLine) << sError;
            EXPECT_NE(sError.find(c.pszCause), std::string::npos) << sError;
        }
    }
}

// Of a key given twice, in the same or another letter case, the later value stands, for
// every entry alike: what goParseParams accepts, a connect accepts too (and then misses its
// host), and what one refuses the other refuses with the same error.
TEST(HostParams, AKeyGivenTwiceTakesTheLaterValueInAnyLetterCase) {
    const std::string sPortsDiffer =
        "Different values must be specified for the dbs_port and https_port";
    const std::string sNoHost = "A value must be specified for the host connection parameter";
    struct Case {
        const char* pszText;
        std::string sParseError;    // the start of goParseParams's error; empty: accepted
        std::string sConnectError;  // the start of a connect's error
    } cases[] = {
        {R"({"https_port":"1443","dbs_port":"1443","DBS_PORT":"1025"})", "", sNoHost},
        {R"({"https_port":"1443","DBS_PORT":"1025","dbs_port":"1443"})", sPortsDiffer,
         sPortsDiffer},
        {R"({"https_port":"1443","dbs_port":"1443","dbs_port":"1025"})", "", sNoHost},
        {R"({"HOST":"h","host":""})", "", sNoHost},
        {R"({"host":"h","Host":"","hOsT":null})", "", sNoHost},
    };
    for (const Entry& e : entries()) {
        const bool bParse = std::string_view(e.pszName).ends_with("ParseParams");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(e.pszName) + " " + c.pszText);
            std::string s = c.pszText;
            const std::string sError = e.call(s);
            const std::string& sWant = bParse ? c.sParseError : c.sConnectError;
            if (sWant.empty())
                EXPECT_EQ(sError, "");
            else
                EXPECT_EQ(sError.substr(0, sWant.size()), sWant) << sError;
        }
    }
}

// goParseParams hands back the log mask that stands last in the text.
TEST(HostParams, TheLogMaskIsTheLaterOneGiven) {
    for (auto [pszText, uWant] : {std::pair{R"({"log":"1","LOG":"0"})", std::uint64_t{0}},
                                  {R"({"LOG":"0","log":"1"})", 1},
                                  {R"({"Log":"4","log":null})", 4}}) {
        std::string s = pszText;
        char* pcError = nullptr;
        std::uint64_t uLog = 99;
        goParseParams(s.data(), &pcError, &uLog);
        EXPECT_EQ(take(pcError), "") << pszText;
        EXPECT_EQ(uLog, uWant) << pszText;
    }
}

TEST(HostParams, TextsNestedTooDeeplyAreRefusedWithTraceOn) {
    std::string sDeep;
    for (int i = 0; i < 100000; ++i)
        sDeep += R"({"host":)";
    sDeep += R"("h")";
    sDeep.append(100000, '}');
    for (const Entry& e : entries()) {
        std::string s = sDeep;
        EXPECT_NE(e.call(s).find("nests deeper than 512 levels"), std::string::npos) << e.pszName;
    }
}

}  // namespace
