// Utilities: byte strings, numbers, certificate texts, command lines, files
// and the Monitor.
#include <gmp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quendralsql/QuendralConnection.h"
#include "quendralsql/Util.h"

using namespace quendralsql;
using namespace std::chrono_literals;

namespace {
using Bytes = std::vector<std::uint8_t>;
// Checks the helper functions for byte strings, number parsing and formatting, object identifiers,
// hex dumps, command lines and processes, and then the Monitor used for waiting between threads.
// Most cases sit on a boundary: a limit that would split a character, the first value that
// overflows, an empty input. The tests share no state with each other, but the process test
// touches the file system and the Monitor test depends on who holds the lock at each step.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
}  // namespace

TEST(UtilBytes, PadLimitFixed) {
    // Padding only lengthens: a slice already longer than the requested 2 bytes comes back whole.
    EXPECT_EQ(padByteSlice(Bytes{1, 2, 3}, 2, 0), (Bytes{1, 2, 3}));
    EXPECT_EQ(padByteSlice(Bytes{1, 2, 3}, 5, 0), (Bytes{1, 2, 3, 0, 0}));
    const std::string sEuroA =
        "\xe2\x82\xac"
        "A";
    // The limit counts bytes but cuts between characters. The euro sign takes three bytes, so a
    // limit of 3 keeps it, 2 leaves nothing, and 4 also lets the A in.
    EXPECT_EQ(limitWidthUTF8(sEuroA, 3), "\xe2\x82\xac");
    EXPECT_EQ(limitWidthUTF8(sEuroA, 2), "");
    EXPECT_EQ(limitWidthUTF8(sEuroA, 4), sEuroA);
    EXPECT_EQ(limitWidthUTF8("\xff\xfe"
                             "ab",
                             3),
              "\xff\xfe"
              "a");  // invalid bytes count as one character
    EXPECT_EQ(fixedWidthBytes("", 4, 0x20), bytes("    "));
    EXPECT_EQ(fixedWidthBytes("abcdef", 4, 0x20), bytes("abcd"));
    // The text takes 4 bytes, so width 5 adds one space; the width is in bytes, not characters.
    EXPECT_EQ(fixedWidthBytes(sEuroA, 5, 0x20), bytes(sEuroA + " "));
    EXPECT_EQ(runeCountUTF8(sEuroA), 2u);
}

TEST(UtilNumbers, Parse10) {
    // A number too large fails but still carries the largest value of the type, as 256 gives 255.
    // Text that is not plain decimal digits, including a sign or a trailing space, fails with the
    // value 0.
    struct Case {
        std::string s;
        std::uint32_t uValue;
        bool bOk;
    } cases8[] = {{"0", 0, true},        {"255", 255, true}, {"256", 255, false},
                  {"99999", 255, false}, {"", 0, false},     {"+5", 0, false},
                  {"5 ", 0, false},      {"-1", 0, false},   {"0x1", 0, false}};
    for (const auto& c : cases8) {
        auto r = parse10Uint8(c.s);
        EXPECT_EQ(static_cast<bool>(r), c.bOk) << c.s;
        EXPECT_EQ(r.uValue, c.uValue) << c.s;
    }
    EXPECT_EQ(parse10Uint16("65536").uValue, 65535);
    EXPECT_FALSE(parse10Uint16("65536"));
    EXPECT_EQ(parse10Uint32("4294967295").uValue, 4294967295u);
    EXPECT_TRUE(parse10Uint32("4294967295"));
    EXPECT_EQ(parse10Uint32("4294967296").uValue, 4294967295u);
    EXPECT_NE(parse10Uint32("x").err->text().find("invalid syntax"), std::string::npos);
    EXPECT_NE(parse10Uint32("4294967296").err->text().find("out of range"), std::string::npos);
    EXPECT_EQ(parseUint16("ff", 16).uValue, 255);
    EXPECT_EQ(parseUint32("777", 8).uValue, 511u);
    EXPECT_FALSE(parseUint32("8", 8));
}

TEST(UtilNumbers, FormatAndPower) {
    EXPECT_EQ(format10Uint8(255), "255");
    EXPECT_EQ(format10Uint64(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(formatUint32(255, 16), "ff");
    EXPECT_EQ(formatUint16(5, 2), "101");
    EXPECT_EQ(formatUint64(35, 36), "z");
    EXPECT_EQ(formatUint64(0, 16), "0");
    EXPECT_EQ(powUint32(10, 4), 10000u);
    EXPECT_EQ(powUint32(7, 0), 1u);
    EXPECT_EQ(powUint32(2, 32), 0u);           // wraps around
    EXPECT_EQ(powUint32(3, 21), 1870418611u);  // 3^21 = 10460353203 mod 2^32
}

TEST(UtilNumbers, ParseAllAndCompose) {
    EXPECT_TRUE(parseAllUint32("no digits").empty());
    // Every run of digits becomes one number and anything between runs only separates them. A run
    // too large for 32 bits is held at the maximum instead of being dropped.
    EXPECT_EQ(parseAllUint32("17.20abc5"), (std::vector<std::uint32_t>{17, 20, 5}));
    EXPECT_EQ(parseAllUint32("  1  2 "), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(parseAllUint32("v99999999999"), (std::vector<std::uint32_t>{4294967295u}));
    // Each of the three parts takes two decimal digits and a missing part counts as 0: 17, 20, 0
    // gives 172000. In the next case the fourth part, 08, is ignored, giving 172003.
    EXPECT_EQ(composeParseAllUint32("17.20", 2, 3), 172000u);
    EXPECT_EQ(composeParseAllUint32("17.20.03.08", 2, 3), 172003u);
    EXPECT_EQ(composeParseAllUint32("", 2, 3), 0u);
}

// The sign is not counted. The last two cases lie on either side of a power of ten, where a count
// estimated from the size in bits can be one too high.
TEST(UtilNumbers, BigIntDigitCount) {
    struct Case {
        const char* s;
        std::size_t n;
    } cases[] = {{"0", 1},
                 {"9", 1},
                 {"10", 2},
                 {"-99", 2},
                 {"1000000000000000000000", 22},
                 {"999999999999999999999", 21}};
    for (const auto& c : cases) {
        mpz_t z;
        mpz_init_set_str(z, c.s, 10);
        EXPECT_EQ(bigIntDigitCount(z), c.n) << c.s;
        // mpz_init_set_str allocates, so each number is cleared within its own pass of the loop.
        mpz_clear(z);
    }
}

TEST(UtilCertTexts, FormatOIDAndHexDump) {
    // A known identifier gets its name in front; an unknown one is returned unchanged.
    EXPECT_EQ(formatOID("2.5.4.3"), "X500-CommonName 2.5.4.3");
    EXPECT_EQ(formatOID("1.2.3.4"), "1.2.3.4");
    const std::uint64_t au[] = {2, 5, 29, 17};
    EXPECT_EQ(formatOID(au), "CertificateExtension-SubjectAlternativeName 2.5.29.17");

    // Absent data prints the placeholder, while present but empty data prints nothing.
    EXPECT_EQ(formatByteSliceAsHexDump(std::nullopt, "  ", "<none>"), "<none>");
    EXPECT_EQ(formatByteSliceAsHexDump(std::span<const std::uint8_t>(), "  ", "<none>"), "");
    Bytes a17(17, 'a');
    // Seventeen bytes need a second line, at offset 16, shown as 00000010. The prefix goes only
    // before lines after the first, so the caller can put its own label ahead of the dump.
    EXPECT_EQ(formatByteSliceAsHexDump(std::span<const std::uint8_t>(a17), "> ", "-"),
              "00000000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
              "> 00000010  61                                                |a|");
}

TEST(UtilCommandLine, SplitAndParse) {
    struct Case {
        std::string sLine;
        std::vector<std::string> aWords;
    } cases[] = {
        {"open   -a   Safari", {"open", "-a", "Safari"}},
        {"  \"/opt/my browser/run\" --new-tab  ", {"\"/opt/my browser/run\"", "--new-tab"}},
        {"a \"b c\"d e", {"a", "\"b c\"d", "e"}},
        {"", {}},
        {"   ", {}},
    };
    // Quotes keep spaces inside a word but stay part of it, even when the word continues after the
    // closing quote.
    for (const auto& c : cases)
        EXPECT_EQ(splitCommandLine(c.sLine), c.aWords) << c.sLine;

    auto cmd = parseCommandLine("\"/opt/my browser/run\"");
    ASSERT_TRUE(cmd);
    // The program name loses its quotes because it is used as a path; the arguments below keep
    // theirs.
    EXPECT_EQ(cmd->sProgram, "/opt/my browser/run");
    EXPECT_TRUE(cmd->asArgs.empty());
    auto withArgs = parseCommandLine("xdg-open \"a b\"");
    EXPECT_EQ(withArgs->asArgs, std::vector<std::string>{"\"a b\""});
    auto blank = parseCommandLine("    ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "Program name is missing from command line");
}

TEST(UtilProcess, ExecStartsProgramWithoutWaiting) {
    char szDir[] = "/tmp/qsql_util_XXXXXX";
    ASSERT_NE(::mkdtemp(szDir), nullptr);
    const std::string sMarker = std::string(szDir) + "/ran";
    ASSERT_TRUE(execCommandLine("touch " + sMarker));
    // The call returns without waiting for the program, so the marker file may appear later.
    // Polling allows up to 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && ::access(sMarker.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::access(sMarker.c_str(), F_OK), 0);
    // A program that cannot be started is reported to the caller at once, with its path in the
    // text.
    auto missing = execCommandLine("/nonexistent/program-x arg");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("/nonexistent/program-x"), std::string::npos);
    EXPECT_FALSE(execCommandLine(""));
    ::unlink(sMarker.c_str());
    ::rmdir(szDir);
}

TEST(UtilProcess, ProgramAndUserNames) {
    const std::string sProgram = getOSProgramName(0);
    ASSERT_FALSE(sProgram.empty());
    EXPECT_EQ(sProgram.front(), '/') << sProgram;
    EXPECT_EQ(::access(sProgram.c_str(), X_OK), 0) << sProgram;
    EXPECT_EQ(getOSProgramBaseName(0), std::string(program_invocation_short_name));
    EXPECT_FALSE(getOSUserName().empty());
    randSeed();
    randSeed();
    EXPECT_LT(randUint64n(3), 3u);
    // A bound of 0 has no valid result below it and is answered with 0.
    EXPECT_EQ(randUint64n(0), 0u);
}

TEST(UtilMonitor, WaitTimesOutHoldingTheLockAndWakesOnSignal) {
    auto monitor = NewMonitor();
    {
        std::unique_lock lock(monitor->L);
        // Nobody signals, so the wait ends by timeout and returns false. It gives the lock up
        // while waiting and must hold it again on return, since callers go on to read the guarded
        // state.
        EXPECT_FALSE(monitor->Wait(lock, 20ms));
        EXPECT_TRUE(lock.owns_lock());
    }
    // A signal with nobody waiting is not remembered.
    {
        std::lock_guard g(monitor->L);
        monitor->Signal();
    }
    bool bDone = false;
    // The lock is taken before the thread starts, so the thread can set bDone only while Wait has
    // released it, and the signal cannot be sent before the waiter is waiting.
    std::unique_lock lock(monitor->L);
    std::thread t([&] {
        std::lock_guard g(monitor->L);  // taken once the waiter has released it
        bDone = true;
        monitor->Signal();
    });
    // The flag, not the wake-up, decides when to stop, because a wait may end without the signal.
    while (!bDone)
        ASSERT_TRUE(monitor->Wait(lock, 30s));  // generous guard against a hang
    lock.unlock();
    t.join();
}
