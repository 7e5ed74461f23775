// Log lines: format, level gating, call-site file and line, hex dumps and the
// duration texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <re2/re2.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quendralsql/ConParams.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "support/CapturedStdout.h"

using namespace quendralsql;
using namespace std::chrono_literals;

namespace {

// Collects what is written to standard output while it lives; text() ends the capture.
class StdoutCapture : testsupport::CapturedStdout {
public:
    // Standard output is restored before the text is read, so nothing written after this call is
    // captured. The base's text() must be named in full: this method hides it, and a plain text()
    // would call itself without end.
    std::string text() {
        restore();
        return CapturedStdout::text();
    }
};

// Splits at newlines without keeping them. A final newline adds no empty element ("a\n" gives one
// line, the empty string none), while an empty line in the middle is kept.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> a;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find('\n', i);
        // With no newline left the rest of the text is the last line, and i then becomes s.size()
        // + 1, which ends the loop.
        if (j == std::string::npos)
            j = s.size();
        a.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return a;
}

// Counts how often a log macro evaluated its arguments. It is shared by the whole file, so a test
// that reads it must set it to zero first.
int g_nEvaluated = 0;
int countEvaluation() {
    return ++g_nEvaluated;
}

}  // namespace

TEST(LogLine, FormatWithCallSiteFileAndLine) {
    StdoutCapture capture;
    // The logging call must stay on the very next line, or the expected number is wrong.
    const int nLine = __LINE__ + 1;
    QSQL_DEBUG(2u, "decoded %v of %v", 3, "parcels");
    const std::string s = capture.text();
    // FullMatch covers the whole capture, so exactly one line ending in a newline may have been
    // written. The line number is the only capturing group, and the file name comes without its
    // directory.
    const RE2 re(
        R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[thread \d+\] VRSQL-DEBUG test_log\.cpp:(\d+) decoded 3 of parcels\n)");
    int nGot = 0;
    ASSERT_TRUE(RE2::FullMatch(s, re, &nGot)) << s;
    EXPECT_EQ(nGot, nLine);
}

TEST(LogLine, WritersReportTheirCaller) {
    const std::vector<std::uint8_t> aby{1, 2, 3};
    StdoutCapture capture;
    // The five calls below must stay on consecutive lines: their expected numbers are counted from
    // nFirst as nFirst + 0 to nFirst + 4.
    const int nFirst = __LINE__ + 1;
    traceLog("t");
    debugLog("d");
    timingLog("m");
    dumpLogHexDump("x", aby);
    debugLogHexDump("y", aby);
    std::vector<std::string> a = lines(capture.text());
    // Five header lines, and one row of bytes below each of the two hex dumps.
    ASSERT_EQ(a.size(), 7u);
    // Index 4 is the row of the first dump, which has no level or call site and is compared whole
    // further down.
    const char* const levels[] = {"TRACE", "DEBUG", "TIMING", "DUMP", nullptr, "DEBUG"};
    for (int i = 0; i < 6; ++i) {
        if (!levels[i])
            continue;
        // The row at index 4 pushes the fifth call's header to index 5, so that one belongs to
        // line nFirst + 4 and not nFirst + 5.
        const std::string sWant = std::string("VRSQL-") + levels[i] +
                                  " test_log.cpp:" + std::to_string(nFirst + (i < 4 ? i : 4));
        EXPECT_NE(a[i].find(sWant), std::string::npos) << a[i] << " / " << sWant;
    }
    EXPECT_EQ(a[4], "00000000  01 02 03                                          |...|");
}

// The mask is a sum of bits: 1 trace, 2 debug, 4 dump, 8 timing. So 6 lets through debug and dump
// alone.
TEST(LogLine, MaskSelectsLevelsAndSkipsFormatting) {
    struct Case {
        std::uint64_t uMask;
        std::vector<std::string> aWant;
    } cases[] = {
        {0, {}},
        {6, {"VRSQL-DEBUG", "VRSQL-DUMP"}},
        {1, {"VRSQL-TRACE"}},
        {8, {"VRSQL-TIMING"}},
        {0xF0, {}},  // bits above 8 change nothing
        {0xFF, {"VRSQL-TRACE", "VRSQL-DEBUG", "VRSQL-DUMP", "VRSQL-TIMING"}},
    };
    const std::vector<std::uint8_t> aby{0x41};
    for (const auto& c : cases) {
        g_nEvaluated = 0;
        ConParams params;
        params.M_uLog = c.uMask;
        StdoutCapture capture;
        // The four macros are given the parameters by reference, by pointer and as a bare mask, so
        // each of these forms is shown to obey the same bits.
        QSQL_TRACE(params, "t %v", countEvaluation());
        QSQL_DEBUG(&params, "d %v", countEvaluation());
        QSQL_DUMP_HEX(params, aby, "x %v", countEvaluation());
        QSQL_TIMING(c.uMask, "m %v", countEvaluation());
        std::vector<std::string> a;
        // Rows of bytes hold no "VRSQL-" and are skipped. From the other lines the word from
        // "VRSQL-" up to the next space is kept.
        for (const std::string& sLine : lines(capture.text()))
            if (sLine.find("VRSQL-") != std::string::npos)
                a.push_back(
                    sLine.substr(sLine.find("VRSQL-"),
                                 sLine.find(' ', sLine.find("VRSQL-")) - sLine.find("VRSQL-")));
        EXPECT_EQ(a, c.aWant) << c.uMask;
        // One evaluation for each line written: a level that is off must not even compute its
        // arguments. Mask 6 gives a count of 2, mask 0 a count of 0.
        EXPECT_EQ(g_nEvaluated, static_cast<int>(c.aWant.size()))
            << "arguments evaluated with mask " << c.uMask;
    }
}

TEST(LogLine, TraceScopeLeavesOnlyWhenOnAtEntry) {
    ConParams params;
    params.M_uLog = 1;
    StdoutCapture capture;
    {
        TraceScope trace(params.logMask(), "Conn.Close");
        trace.enter("%v", "con");
        trace.leave("%v %v", "con", "<nil>");
    }
    {
        // With mask 0 this scope must add nothing, so the two lines counted below are both from
        // the first scope.
        TraceScope trace(0, "Rows.Next");
        trace.enter("%v", "x");
    }
    std::vector<std::string> a = lines(capture.text());
    ASSERT_EQ(a.size(), 2u);
    EXPECT_TRUE(a[0].ends_with("> enter Conn.Close con")) << a[0];
    EXPECT_TRUE(a[1].ends_with("< leave Conn.Close con <nil>")) << a[1];
}

TEST(LogHexDump, Layout) {
    std::vector<std::uint8_t> a17;
    for (int i = 0; i < 17; ++i)
        a17.push_back(static_cast<std::uint8_t>(0x41 + i));
    // 0x00 and 0x7F lie on either side of the printable range: both show as a dot in the text
    // column and keep their value in the hex column.
    a17[1] = 0x00;
    a17[2] = 0x7F;
    std::vector<std::uint8_t> a8{'0', '1', '2', '3', '4', '5', '6', '7'};
    std::vector<std::uint8_t> a16(16, ' ');
    struct Case {
        std::vector<std::uint8_t> aby;
        std::string sWant;
    } cases[] = {
        {{}, ""},
        {a17,
         "00000000  41 00 7f 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |A..DEFGHIJKLMNOP|\n"
         "00000010  51                                                |Q|\n"},
        {a8, "00000000  30 31 32 33 34 35 36 37                           |01234567|\n"},
        {a16, "00000000  20 20 20 20 20 20 20 20  20 20 20 20 20 20 20 20  |                |\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexDump(c.aby), c.sWant);
}

// A tie goes to the even millisecond: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Other values go
// to the nearest, so 0.6 gives 1.
TEST(LogDurations, FormatDurationRoundsHalfToEven) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string sWant;
    } cases[] = {
        {1400us, "1 ms"},   {2500us, "2 ms"},    {3500us, "4 ms"}, {0ns, "0 ms"},
        {-2500us, "-2 ms"}, {1500ms, "1500 ms"}, {600us, "1 ms"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatDuration(c.d), c.sWant) << c.d.count();
}

TEST(LogDurations, FormatTimeout) {
    EXPECT_EQ(formatTimeout(std::nullopt), "reset");
    const auto now = std::chrono::steady_clock::now();
    int nAhead = 0;
    ASSERT_TRUE(RE2::FullMatch(formatTimeout(now + 60s), R"((\d+) ms)", &nAhead));
    // what is left is the minute less the time the call took to come (however busy the
    // machine), rounded either way
    const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - now);
    // The extra 1 is for the truncation of taken: after 1.9 ms it holds 1, while 59998.1 ms are
    // left and are written as 59998.
    EXPECT_GE(nAhead, 60000 - taken.count() - 1);
    EXPECT_LE(nAhead, 60000);
    int nPast = 0;
    ASSERT_TRUE(RE2::FullMatch(formatTimeout(now - 1s), R"(expired (\d+) ms ago)", &nPast));
    EXPECT_GE(nPast, 1000);
    int nElapsed = -1;
    ASSERT_TRUE(RE2::FullMatch(formatElapsed(now), R"((\d+) ms)", &nElapsed));
}

TEST(LogTime, FixedWidthLocalTime) {
    const std::string s = formatTime(std::chrono::system_clock::now());
    EXPECT_TRUE(RE2::FullMatch(s, R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3})")) << s;
    EXPECT_TRUE(RE2::FullMatch(CallerThreadName(), R"(thread \d+)"));
}

TEST(LogSession, ConnectionTextAndErrorLogLines) {
    auto params = std::make_shared<ConParams>();
    // Trace (1) and debug (2) together, so the enter and leave lines appear around the error's
    // debug line.
    params->M_uLog = 3;
    quendralConnection con(params);
    StdoutCapture capture;
    Error err = con.makeDriverError(std::nullopt, "x");
    std::vector<std::string> a = lines(capture.text());
    // Only a lower bound, as the error text may take more than one line. The leave line is
    // therefore looked up with back() and not by index.
    ASSERT_GE(a.size(), 3u);
    const std::string sCon = con.String();
    EXPECT_TRUE(a[0].ends_with("> enter makeDriverError " + sCon)) << a[0];
    EXPECT_NE(a[1].find("VRSQL-DEBUG"), std::string::npos);
    EXPECT_NE(a[1].find("makeDriverError: " + sCon + " [Version"), std::string::npos) << a[1];
    EXPECT_TRUE(a.back().ends_with("< leave makeDriverError " + sCon)) << a.back();
    EXPECT_TRUE(RE2::FullMatch(sCon, R"(17\.20\.23 con=0x[0-9a-f]+ sess=0)")) << sCon;
}
