// The DEBUG lines of the connection entries against quendral-testdb: a connection's
// cancellable context and its cancel function are two objects, and the lines of
// goCreateConnection, goCancelRequest and goCreateRows show each of them as itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quendralsql.h"
#include "support/HostTestdb.h"

namespace {

constexpr std::uint64_t kDebug = 2;
constexpr const char* kUser = "lineuser";
constexpr const char* kPassword = "Line-Pass-23";

using testsupport::takeHostError;

// One line that shows a context and a cancel function.
struct PairLine {
    std::string sEntry;  // "goCreateConnection", "goCancelRequest new", ...
    std::string sContext;
    std::string sCancel;
};

std::vector<PairLine> pairLines(const std::string& sOutput) {
    static const std::regex reLine(
        R"(VRSIDE-DEBUG .*(goCreateConnection|goCancelRequest|goCreateRows) )"
        R"(u(?:Conn|Rows)Handle=\d+ (?:con=.* )?(?:(new|calling|completed) )?)"
        R"(context=(\S+) cancel=(\S+))");
    std::vector<PairLine> a;
    std::istringstream in(sOutput);
    for (std::string sLine; std::getline(in, sLine);) {
        std::smatch m;
        if (std::regex_search(sLine, m, reLine))
            a.push_back({m[1].str() + (m[2].matched ? " " + m[2].str() : ""), m[3], m[4]});
    }
    return a;
}

class HostConnectionLines : public testsupport::HostTestdbSuite {
protected:
    static void SetUpTestSuite() { startServer(kUser, kPassword); }
};

TEST_F(HostConnectionLines, ContextAndCancelFunctionShowAsThemselves) {
    std::string sParams = params();
    char acVersion[] = "linetest";
    char* pcError = nullptr;
    std::uint64_t uConn = 0;
    std::uint64_t uRows = 0;
    char acSelect[] = "SELECT 1";
    char acBind[] = {'Z'};

    testing::internal::CaptureStdout();
    goCreateConnection(kDebug, acVersion, sParams.data(), &pcError, &uConn);
    const std::optional<std::string> sConnectError = takeHostError(pcError);
    if (!sConnectError) {
        goCreateRows(kDebug, uConn, acSelect, 1, acBind, &pcError, &uRows);
        (void)takeHostError(pcError);
        goCancelRequest(kDebug, uConn, &pcError);
        (void)takeHostError(pcError);
    }
    const std::string sOutput = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(sConnectError) << *sConnectError;
    if (uRows != 0) {
        goCloseRows(0, uRows, &pcError);
        (void)takeHostError(pcError);
    }
    goCloseConnection(0, uConn, &pcError);
    EXPECT_FALSE(takeHostError(pcError));

    const std::vector<PairLine> aLines = pairLines(sOutput);
    std::vector<std::string> aEntries;
    for (const PairLine& l : aLines) {
        aEntries.push_back(l.sEntry);
        EXPECT_NE(l.sCancel, l.sContext) << l.sEntry;
        EXPECT_NE(l.sCancel, "<nil>") << l.sEntry;
    }
    EXPECT_EQ(aEntries,
              (std::vector<std::string>{"goCreateConnection", "goCreateRows", "goCancelRequest new",
                                        "goCancelRequest calling", "goCancelRequest completed"}));
    // The pair a cancel replaces is the one the connection was filed with, and the function it
    // calls is the one it names when it is done.
    if (aLines.size() == 5) {
        EXPECT_EQ(aLines[3].sContext, aLines[0].sContext);
        EXPECT_EQ(aLines[4].sContext, aLines[3].sContext);
        EXPECT_EQ(aLines[4].sCancel, aLines[3].sCancel);
    }
}

}  // namespace
