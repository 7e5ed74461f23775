// Procedure texts: recognition, segmenting and the parcels of each segment.
#include <gtest/gtest.h>

#include "quendralsql/QuendralRowsProcedure.h"
#include "support/CodecTestSupport.h"

using namespace quendralsql;
using qsqltest::spacedHex;

// Checks, against fixed results, how procedure text is recognised, cut into segments and wrapped
// in parcels. The tests share no state and call the library functions directly, without a
// connection. The recognition and segment tests work on plain strings. The parcel tests compare
// whole parcels as hex, so a change in header form, field width or parcel order shows up as a text
// difference.
TEST(Procedure, IsCreateProcedure) {
    struct Case {
        const char* s;
        bool b;
    };
    // The keywords must open the text, in either case, with whitespace between them and after
    // PROCEDURE. The name is not checked, so a trailing blank alone is enough.
    const std::vector<Case> aCases = {
        {"CREATE PROCEDURE p() BEGIN END", true},
        {"replace\tprocedure\n p () x", true},
        {"Create  Procedure p", true},
        {"CREATE PROCEDURE ", true},
        {"CREATE PROCEDURE", false},
        {" CREATE PROCEDURE p", false},
        {"CREATE TABLE t (a int)", false},
        {"CREATEPROCEDURE p", false},
        {"SELECT 1", false},
        {"", false},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(isCreateProcedure(c.s), c.b) << c.s;
}

TEST(Procedure, ParcelKnownAnswers) {
    struct Case {
        const char* sWhat;
        Bytes parcel;
        const char* sHex;
    };
    // The body is a two-byte segment number and a last-segment flag. The short header takes 4
    // bytes (4 + 3 = 7), the long one 8 (8 + 3 = 0B) and sets the flavor's high bit.
    const std::vector<Case> aCases = {
        {"1,000 bytes: short form", composeMultiTSRParcel(1, true, altHeaderRequired(1000)),
         "00 80 00 07 00 01 01"},
        {"70,000 bytes: long form", composeMultiTSRParcel(1, true, altHeaderRequired(70000)),
         "80 80 00 00 00 00 00 0B 00 01 01"},
        {"second of several", composeMultiTSRParcel(2, false, true),
         "80 80 00 00 00 00 00 0B 00 02 00"},
        {"SPOPTIONS", composeSPOptionsParcel(), "00 81 00 06 4E 59"},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(spacedHex(c.parcel), c.sHex) << c.sWhat;
    // With a 4-byte header, 65,531 bytes make 65,535, the largest 16-bit length; one more byte
    // needs the long form.
    EXPECT_FALSE(altHeaderRequired(65531));
    EXPECT_TRUE(altHeaderRequired(65532));
}

TEST(Procedure, Segments) {
    struct Case {
        const char* sWhat;
        std::string sText;
        std::vector<std::size_t> aLengths;
    };
    std::string sTwoByteAtCut(999501, 'a');
    // A two-byte character whose second byte lies at the cut point.
    sTwoByteAtCut[999495] = '\xC3';
    sTwoByteAtCut[999496] = '\xA9';
    std::string sFourByteAtCut(999600, 'a');
    sFourByteAtCut.replace(999495, 4, "\xF0\x9F\x98\x80");
    // Text over 999,500 bytes is cut at 999,496, moved forward past a character it would split:
    // the four-byte one fills 999,495 to 999,498, so the cut is 999,499, leaving 101.
    const std::vector<Case> aCases = {
        {"1,000 bytes", std::string(1000, 'a'), {1000}},
        {"empty", "", {0}},
        {"exactly 999,500", std::string(999500, 'a'), {999500}},
        {"999,501", std::string(999501, 'a'), {999496, 5}},
        {"cut inside a two-byte character", sTwoByteAtCut, {999497, 4}},
        {"cut inside a four-byte character", sFourByteAtCut, {999499, 101}},
        {"three segments", std::string(2'000'000, 'a'), {999496, 999496, 1008}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sWhat);
        const auto a = procedureSegments(c.sText);
        // Stops before a wrong segment count could index past aLengths.
        ASSERT_EQ(a.size(), c.aLengths.size());
        std::size_t uOffset = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].uOffset, uOffset);
            EXPECT_EQ(a[i].uLength, c.aLengths[i]);
            EXPECT_EQ(a[i].bLast, i + 1 == a.size());
            uOffset += a[i].uLength;
        }
        EXPECT_EQ(uOffset, c.sText.size());
    }
}

TEST(Procedure, StartParcelsOfFirstAndLaterSegments) {
    const Bytes text = {'C', 'R'};
    const Bytes options = {'I', 'E'};
    const auto first = composeTSRStartParcels(text, 1, false, false, options, 0x100000);
    std::vector<std::string> aHex;
    for (const Bytes& p : first)
        aHex.push_back(spacedHex(p));
    EXPECT_EQ(aHex, (std::vector<std::string>{"00 80 00 07 00 01 00", "00 55 00 06 49 45",
                                              "00 45 00 06 43 52", "00 81 00 06 4E 59",
                                              "00 99 00 08 00 10 00 00"}));
    // A later segment carries neither the options nor SPOPTIONS, and empty text still gives a bare
    // 4-byte text parcel.
    const auto closing = composeTSRStartParcels({}, 3, true, true, options, 0x100000);
    aHex.clear();
    for (const Bytes& p : closing)
        aHex.push_back(spacedHex(p));
    EXPECT_EQ(aHex, (std::vector<std::string>{"80 80 00 00 00 00 00 0B 00 03 01", "00 45 00 04",
                                              "00 99 00 08 00 10 00 00"}));
}
