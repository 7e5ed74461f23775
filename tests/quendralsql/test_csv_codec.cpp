// CSV parsing and formatting over bytes in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quendralsql/FileCSVCodec.h"

using namespace quendralsql;

namespace {

const std::string kNull = "<NULL>";
using Rows = std::vector<std::vector<std::string>>;

Rows rowsOf(const CsvSegment& seg) {
    Rows rows;
    for (const auto& rec : seg.aRecords) {
        std::vector<std::string> row;
        for (const auto& f : rec.fields())
            row.push_back(f ? *f : kNull);
        rows.push_back(row);
    }
    return rows;
}

std::string errText(const CsvSegment& seg) {
    return seg.err ? seg.err->text() : std::string();
}

struct Reader {
    explicit Reader(std::string s, std::size_t uChunk = 4096, std::string_view sep = ",",
                    std::string_view quote = "\"", CsvLimits limits = {})
        : sData(std::move(s)), src(sData, uChunk), reader(src, "in.csv", sep, quote, limits) {}
    std::string sData;
    CsvMemorySource src;
    CsvRecordReader reader;
};

}  // namespace

// Each input is read whole (one segment), once in 4096-byte reads and once a
// byte at a time, so that no rule depends on where a read ends.
TEST(CsvParse, RecordsAndFields) {
    const std::string h = "h1,h2,h3\n";
    struct Case {
        const char* sName;
        std::string sInput;
        Rows want;
    } cases[] = {
        {"empty unquoted is NULL", h + "a,,b\n", {{"a", kNull, "b"}}},
        {"empty quoted is empty text", h + "a,\"\",b\n", {{"a", "", "b"}}},
        {"trailing separator gives NULL", h + "a,b,\n", {{"a", "b", kNull}}},
        {"trailing separator CRLF", h + "a,b,\r\n", {{"a", "b", kNull}}},
        {"trailing separator at end of file", h + "a,b,", {{"a", "b", kNull}}},
        {"mixed CRLF and LF", "h1,h2\r\na,b\r\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"several CRs before LF", h + "a,b,c\r\r\n", {{"a", "b", "c"}}},
        {"lone CR at unterminated end stays", h + "a,b,c\r", {{"a", "b", "c\r"}}},
        {"last line without LF", h + "a,b,c", {{"a", "b", "c"}}},
        {"doubled quote", h + "\"x\"\"y\",b,c\n", {{"x\"y", "b", "c"}}},
        {"only a doubled quote", h + "\"\"\"\",b,c\n", {{"\"", "b", "c"}}},
        {"separator and line breaks inside quotes",
         h + "\"a,b\",\"c\r\nd\ne\",f\n",
         {{"a,b", "c\r\nd\ne", "f"}}},
        {"blank lines skipped", "\nh1,h2,h3\n\r\n\na,b,c\n\n\r\n", {{"a", "b", "c"}}},
        {"spaces are data", h + " a , b ,c \n", {{" a ", " b ", "c "}}},
        {"quoted last field at end of file", h + "a,b,\"c\"", {{"a", "b", "c"}}},
        {"quoted last field CRLF", h + "a,b,\"c\"\r\n", {{"a", "b", "c"}}},
        {"empty quoted last field at end of file", h + "a,b,\"\"", {{"a", "b", ""}}},
        {"byte-order mark belongs to the first header field", "\xEF\xBB\xBFh1\na\n", {{"a"}}},
        {"header only fixes the field count, data follows", "x\n1\n2\n3", {{"1"}, {"2"}, {"3"}}},
    };
    for (const auto& c : cases) {
        for (std::size_t uChunk : {std::size_t{4096}, std::size_t{1}}) {
            SCOPED_TRACE(testing::Message() << c.sName << " chunk " << uChunk);
            Reader r(c.sInput, uChunk);
            CsvSegment seg = r.reader.getBatchSegment(0, false);
            EXPECT_EQ(errText(seg), "");
            EXPECT_FALSE(seg.bParseError);
            EXPECT_EQ(rowsOf(seg), c.want);
            EXPECT_EQ(seg.nLastRecordProcessed, static_cast<std::int64_t>(c.want.size()));
            CsvSegment end = r.reader.getBatchSegment(0, false);
            EXPECT_TRUE(end.aRecords.empty());
            EXPECT_FALSE(end.err);
        }
    }
}

TEST(CsvParse, OtherSeparatorsAndQuotes) {
    struct Case {
        std::string sSep, sQuote, sInput;
        Rows want;
    } cases[] = {
        {"\xC2\xA7", "\"", "h\xC2\xA7h\na\xC2\xA7\"b\xC2\xA7\"\n", {{"a", "b\xC2\xA7"}}},
        {"|", "'", "h|h|h\n'a''b'||\n", {{"a'b", kNull, kNull}}},
        {";",
         "\xC2\xAB",
         "h;h\n\xC2\xAB"
         "a\xC2\xAB\xC2\xAB;\xC2\xAB;x\n",
         {{"a\xC2\xAB;", "x"}}},
        // Only the first character of each text counts.
        {";;", "''", "h;h\n'a';b\n", {{"a", "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sInput);
        Reader r(c.sInput, 3, c.sSep, c.sQuote);
        CsvSegment seg = r.reader.getBatchSegment(0, false);
        EXPECT_EQ(errText(seg), "");
        EXPECT_EQ(rowsOf(seg), c.want);
    }
}

TEST(CsvParse, BadRecordsAreReportedAndSkipped) {
    // Every bad record sits between two good ones, which must survive.
    struct Case {
        std::string sBad;
        std::string sWant;  // the single parse error
    } cases[] = {
        {"a,b\"c,d\n", "parse error in record 2; line 3: bare quote (\") in non-quoted-field"},
        {" \"a\",b,c\n", "parse error in record 2; line 3: bare quote (\") in non-quoted-field"},
        {"\"a\"x,b,c\n", "parse error in record 2; line 3: extraneous quote (\") in field"},
        {"\"a\"\rb,c,d\n", "parse error in record 2; line 3: extraneous quote (\") in field"},
        {"a,b\n",
         "parse error in record 2; line 3: wrong number of fields in record, expected value is 3 "
         "actual value is 2"},
        {"a,b,c,d\n",
         "parse error in record 2; line 3: wrong number of fields in record, expected value is 3 "
         "actual value is 4"},
        {"\"a\nb\nc\"x,1,2\n", "parse error in record 2; line 5: extraneous quote (\") in field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sBad);
        Reader r("h1,h2,h3\n1,2,3\n" + c.sBad + "4,5,6\n");
        CsvSegment seg = r.reader.getBatchSegment(0, false);
        EXPECT_EQ(rowsOf(seg), (Rows{{"1", "2", "3"}, {"4", "5", "6"}}));
        EXPECT_TRUE(seg.bParseError);
        EXPECT_EQ(errText(seg), "\n1 parser errors:\n" + c.sWant);
        EXPECT_EQ(seg.nLastRecordProcessed, 3);
    }
}

// The line of the error is the last line that holds bytes of the record: a final LF ends
// that line and starts none.
TEST(CsvParse, UnclosedQuoteAtEndOfFile) {
    for (const auto& [sInput, nLine] : {std::pair<std::string, int>{"h\n\"abc\nde", 3},
                                        {"h\n\"abc\nde\n", 3},
                                        {"h\n\"abc\nde\r\n", 3},
                                        {"h\n1\n\"abc\n\n", 4}}) {
        SCOPED_TRACE(sInput);
        Reader r(sInput);
        CsvSegment seg = r.reader.getBatchSegment(0, false);
        EXPECT_EQ(errText(seg), "\n1 parser errors:\nparse error in record " +
                                    std::string(nLine == 4 ? "2" : "1") + "; line " +
                                    std::to_string(nLine) + ": extraneous quote (\") in field");
    }
}

TEST(CsvParse, BadHeaderLosesNoData) {
    // A bare quote spoils the header; the records after it are still data.
    Reader r("x\"h1,h2\n1,2\n3,4\n");
    CsvSegment seg = r.reader.getBatchSegment(0, false);
    EXPECT_EQ(rowsOf(seg), (Rows{{"1", "2"}, {"3", "4"}}));
    EXPECT_EQ(errText(seg),
              "\n1 parser errors:\nparse error in record 0; line 1: bare quote (\") in "
              "non-quoted-field");
}

// A UTF-8 byte-order mark at the start of the input is skipped, however the input comes
// in; elsewhere, or when the separator is that character, it is data.
TEST(CsvParse, ByteOrderMark) {
    const std::string kBom = "\xEF\xBB\xBF";
    struct Case {
        const char* pcName;
        std::string sInput;
        std::string sSep;
        Rows want;
    } aCases[] = {
        {"before a quoted header", kBom + "\"h1\",\"h2\"\n1,2\n", ",", {{"1", "2"}}},
        {"before an unquoted header", kBom + "h1,h2\n1,2\n", ",", {{"1", "2"}}},
        {"in a record", "h1,h2\n" + kBom + "1,2\n", ",", {{kBom + "1", "2"}}},
        {"the separator",
         kBom + "h1" + kBom + "h2\n" + kBom + "1" + kBom + "2\n",
         kBom,
         {{kNull, "1", "2"}}},
    };
    for (const Case& c : aCases) {
        for (const std::size_t uChunk : {std::size_t{4096}, std::size_t{1}}) {
            SCOPED_TRACE(testing::Message() << c.pcName << ", reads of " << uChunk);
            Reader r(c.sInput, uChunk, c.sSep);
            CsvSegment seg = r.reader.getBatchSegment(0, false);
            EXPECT_EQ(errText(seg), "");
            EXPECT_EQ(rowsOf(seg), c.want);
        }
    }
}

// In a file of one column an empty line is a record of one NULL (how the writer writes
// one); in a file of more columns it is skipped.
TEST(CsvParse, BlankLinesInAOneColumnFileAreNulls) {
    struct Case {
        const char* pcName;
        std::string sInput;
        Rows want;
    } aCases[] = {
        {"LF", "v\nx\n\n\ny\n\n", {{"x"}, {kNull}, {kNull}, {"y"}, {kNull}}},
        {"CR LF", "v\r\nx\r\n\r\ny\r\n", {{"x"}, {kNull}, {"y"}}},
        {"only NULLs", "v\n\n\n", {{kNull}, {kNull}}},
        {"two columns", "a,b\n1,2\n\n\r\n3,4\n\n", {{"1", "2"}, {"3", "4"}}},
        {"before the header", "\n\nv\nx\n", {{"x"}}},
    };
    for (const Case& c : aCases) {
        for (const std::size_t uChunk : {std::size_t{4096}, std::size_t{1}}) {
            SCOPED_TRACE(testing::Message() << c.pcName << ", reads of " << uChunk);
            Reader r(c.sInput, uChunk);
            CsvSegment seg = r.reader.getBatchSegment(0, false);
            EXPECT_EQ(errText(seg), "");
            EXPECT_EQ(rowsOf(seg), c.want);
            EXPECT_EQ(seg.nLastRecordProcessed, static_cast<std::int64_t>(c.want.size()));
        }
    }
    // What the writer writes of NULLs in one column reads back as they were.
    std::string sWritten = "v\n";
    const std::vector<CsvField> aValues = {std::nullopt, "x", std::nullopt, std::nullopt};
    for (const CsvField& f : aValues)
        appendCsvRecord(sWritten, std::span(&f, 1), ",", "\"");
    Reader r(sWritten);
    EXPECT_EQ(rowsOf(r.reader.getBatchSegment(0, false)), (Rows{{kNull}, {"x"}, {kNull}, {kNull}}));
}

TEST(CsvParse, ParseErrorsPerMode) {
    const std::string sInput = "a,b\n1,2\nx\"y,1\n3,4\n\"p\"q,1\n5\n6,7\n";
    {
        Reader r(sInput);
        CsvSegment seg = r.reader.getBatchSegment(0, false);
        EXPECT_EQ(rowsOf(seg), (Rows{{"1", "2"}, {"3", "4"}, {"6", "7"}}));
        EXPECT_TRUE(seg.bParseError);
        EXPECT_EQ(errText(seg),
                  "\n3 parser errors:\n"
                  "parse error in record 2; line 3: bare quote (\") in non-quoted-field\n"
                  "Followed by parse error in record 4; line 5: extraneous quote (\") in field\n"
                  "Followed by parse error in record 5; line 6: wrong number of fields in record, "
                  "expected value is 2 actual value is 1");
        EXPECT_EQ(seg.nLastRecordProcessed, 6);
        // The errors belong to that segment only.
        CsvSegment end = r.reader.getBatchSegment(0, false);
        EXPECT_FALSE(end.err);
        EXPECT_TRUE(end.aRecords.empty());
    }
    {
        Reader r(sInput);
        CsvSegment seg = r.reader.getBatchSegment(0, true);
        EXPECT_EQ(rowsOf(seg), (Rows{{"1", "2"}}));
        EXPECT_TRUE(seg.bParseError);
        EXPECT_EQ(errText(seg),
                  "parse error in record 2; line 3: bare quote (\") in non-quoted-field");
        EXPECT_EQ(seg.nLastRecordProcessed, 0);
    }
}

// A file without a header line (empty, or blank lines only) holds no records; a header
// line alone (what the writer makes of an empty result) is a file of no rows.
TEST(CsvParse, FilesWithoutRecords) {
    for (const std::string s : {"", "\n\n", "\r\n\n", "\xEF\xBB\xBF"}) {
        SCOPED_TRACE(s);
        Reader r(s);
        CsvSegment seg = r.reader.getBatchSegment(0, false);
        EXPECT_TRUE(seg.aRecords.empty());
        EXPECT_FALSE(seg.bParseError);
        EXPECT_EQ(errText(seg).rfind("the file in.csv contains no records", 0), 0u) << errText(seg);
        CsvSegment again = r.reader.getBatchSegment(0, false);
        EXPECT_FALSE(again.err);
        EXPECT_TRUE(again.aRecords.empty());
    }
    for (const std::string s : {"h1,h2\n", "h1,h2", "h1,h2\n\n\r\n\n", "h1\n"}) {
        SCOPED_TRACE(s);
        Reader r(s);
        for (const bool bBulkfilling : {false, true}) {
            CsvSegment seg = r.reader.getBatchSegment(0, bBulkfilling);
            EXPECT_TRUE(seg.aRecords.empty());
            EXPECT_FALSE(seg.err) << errText(seg);
            EXPECT_EQ(seg.nLastRecordProcessed, 0);
        }
    }
}

// Lines ended by CR alone make one header line and no records: an error that says
// so, never an empty import. The header's width is kept for the caller to check.
TEST(CsvParse, LinesEndedByCRAloneAreAnError) {
    for (const std::string s : {"a,b\r1,x\r2,y\r", "a\r1\r2\r", "a,b\r1,x\r2,y", "a\r1\n"}) {
        SCOPED_TRACE(s);
        for (const std::size_t uChunk : {std::size_t{4096}, std::size_t{1}}) {
            Reader r(s, uChunk);
            CsvSegment seg = r.reader.getBatchSegment(0, false);
            EXPECT_TRUE(seg.aRecords.empty());
            EXPECT_EQ(errText(seg).rfind("the file in.csv contains no records: its header line "
                                         "holds a CR that ends no line (lines end in LF or CR "
                                         "LF, not in CR alone)",
                                         0),
                      0u)
                << errText(seg);
        }
    }
    Reader r("a,b\r1,x\r2,y\r");
    (void)r.reader.getBatchSegment(0, false);
    EXPECT_EQ(r.reader.headerFieldCount(), 4u);
    // A CR before the LF ends the line; the rows after it are read.
    Reader crlf("a,b\r\n1,x\r\n");
    CsvSegment seg = crlf.reader.getBatchSegment(0, false);
    EXPECT_FALSE(seg.err) << errText(seg);
    EXPECT_EQ(rowsOf(seg), (Rows{{"1", "x"}}));
    EXPECT_EQ(crlf.reader.headerFieldCount(), 2u);
}

TEST(CsvParse, LongLinesAcrossReadBuffers) {
    const std::string sBig(10000, 'x');
    Reader r("h,h\n" + sBig + ",\"" + sBig + "\n" + sBig + "\"\n");
    CsvSegment seg = r.reader.getBatchSegment(0, false);
    EXPECT_EQ(rowsOf(seg), (Rows{{sBig, sBig + "\n" + sBig}}));
}

// Several megabytes, so that records cross the reader's input blocks: every
// record reads back, and records and values kept from early segments stay
// intact while later ones are read (a block is reused only once nothing
// holds it).
TEST(CsvParse, RecordsAcrossInputBlocksStayIntact) {
    std::vector<std::vector<CsvField>> want;
    std::string sFile = "id,text,note\n";
    for (int i = 0; sFile.size() < (5u << 20); ++i) {
        std::vector<CsvField> rec = {std::to_string(i), std::string(i % 97, 'a' + i % 26),
                                     std::nullopt};
        if (i % 5 == 1)
            rec[2] = "say \"hi\", then\r\nleave";
        else if (i % 5 == 2)
            rec[2] = "";
        else if (i % 5 == 3)
            rec[1] = std::string(3000 + i % 5000, 'q');
        appendCsvRecord(sFile, rec, ",", "\"");
        want.push_back(std::move(rec));
    }
    for (std::size_t uChunk : {std::size_t{7919}, std::size_t{1} << 20}) {
        SCOPED_TRACE(uChunk);
        Reader r(sFile, uChunk);
        std::vector<CsvRecords> kept;
        std::vector<platform::sql::Bytes> aFirstBytes;
        std::size_t uNext = 0;
        for (;;) {
            CsvSegment seg = r.reader.getBatchSegment(200000, false);
            ASSERT_EQ(errText(seg), "");
            if (seg.aRecords.empty())
                break;
            for (const CsvRecordView rec : seg.aRecords) {
                ASSERT_LT(uNext, want.size());
                ASSERT_EQ(rec.fields(), want[uNext]) << "record " << uNext + 1;
                ++uNext;
            }
            if (kept.size() < 2)
                kept.push_back(std::move(seg.aRecords));
            if (aFirstBytes.empty())
                for (std::size_t i = 0; i < 3; ++i)
                    aFirstBytes.push_back(kept.front()[1].bytes(i));
        }
        EXPECT_EQ(uNext, want.size());
        std::size_t uKept = 0;
        for (const CsvRecords& records : kept)
            for (const CsvRecordView rec : records) {
                EXPECT_EQ(rec.fields(), want[uKept]);
                ++uKept;
            }
        EXPECT_GT(uKept, 0u);
        ASSERT_EQ(aFirstBytes.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(std::string(aFirstBytes[i].span().begin(), aFirstBytes[i].span().end()),
                      *want[1][i]);
    }
}

// ---- the structural scans ------------------------------------------------------------

// Every scan kernel marks exactly the separator, quote and LF bytes, at every
// place in the 64 bytes (both 16- and 32-byte halves and their edges), next
// to bytes that differ from them by one bit or only in the high bit.
TEST(CsvScan, KernelsMarkTheSameBytes) {
    const std::uint8_t bySep = ',';
    const std::uint8_t byQuote = '"';
    const std::uint8_t aBytes[] = {',', '"', '\n', '\r', ',' ^ 1, '"' ^ 0x80, '\n' | 0x80, 0xFF, 0};
    const auto expected = [&](const std::uint8_t* p) {
        std::uint64_t m = 0;
        for (int i = 0; i < 64; ++i)
            if (p[i] == bySep || p[i] == byQuote || p[i] == '\n')
                m |= std::uint64_t{1} << i;
        return m;
    };
    std::vector<CsvScan> aScans = {CsvScan::Sse2, CsvScan::Best};
    if (csvScanAvailable(CsvScan::Avx2))
        aScans.push_back(CsvScan::Avx2);
    std::uint8_t buf[64];
    std::uint32_t x = 12345;
    for (int nRound = 0; nRound < 200; ++nRound) {
        for (std::uint8_t& b : buf) {
            x = x * 1103515245u + 12345u;
            b = nRound < 100 ? aBytes[(x >> 16) % std::size(aBytes)]
                             : static_cast<std::uint8_t>(x >> 24);
        }
        for (int i = 0; i < 64; ++i) {
            const std::uint8_t bySaved = buf[i];
            for (const std::uint8_t b : aBytes) {
                buf[i] = b;
                for (const CsvScan scan : aScans)
                    ASSERT_EQ(csvStructuralMask(scan, buf, bySep, byQuote), expected(buf))
                        << "scan " << static_cast<int>(scan) << " round " << nRound << " byte "
                        << i;
            }
            buf[i] = bySaved;
        }
    }
    if (!csvScanAvailable(CsvScan::Avx2))
        GTEST_SKIP() << "this processor has no AVX2: only the SSE2 scan was compared";
}

// Readers on the SSE2 and the AVX2 scan give the same records and errors for
// records whose separators, quotes, doubled quotes, CRs and LFs fall on every
// offset around the 16-, 32- and 64-byte edges, in large reads and in reads
// of 7 bytes.
TEST(CsvScan, ReadersOnEveryScanAgree) {
    if (!csvScanAvailable(CsvScan::Avx2))
        GTEST_SKIP() << "this processor has no AVX2: there is no second scan to compare";
    std::string sInput = "h1,h2,h3\n";
    Rows want;
    for (std::size_t n = 0; n < 140; ++n) {
        const std::string sPad(n, 'x');
        // a quoted field with a separator, a doubled quote and a CRLF inside, CRLF line end
        sInput += sPad + ",\"q,\"\"r\r\n\",s\r\n";
        want.push_back({n == 0 ? kNull : sPad, "q,\"r\r\n", "s"});
        // NULLs, an empty quoted field, a field of CRs before the LF
        sInput += ",\"\"," + sPad + "\r\r\n";
        want.push_back({kNull, "", n == 0 ? kNull : sPad});
        // a bare quote: an error that skips the line
        sInput += sPad + "a\"b,c,d\n";
        // a doubled quote right at the end of the field
        sInput += "\"" + sPad + "\"\"\"," + sPad + "y,z\n";
        want.push_back({sPad + "\"", sPad + "y", "z"});
    }
    for (const std::size_t uChunk : {std::size_t{1} << 20, std::size_t{7}}) {
        SCOPED_TRACE(uChunk);
        std::vector<std::string> aErrors[2];
        Rows got[2];
        const CsvScan aScans[] = {CsvScan::Sse2, CsvScan::Avx2};
        for (int k = 0; k < 2; ++k) {
            CsvMemorySource src(sInput, uChunk);
            CsvRecordReader reader(src, "in.csv", ",", "\"", {}, aScans[k]);
            for (;;) {
                CsvSegment seg = reader.getBatchSegment(0, false);
                const Rows rows = rowsOf(seg);
                got[k].insert(got[k].end(), rows.begin(), rows.end());
                aErrors[k].push_back(errText(seg));
                if (seg.aRecords.empty())
                    break;
            }
        }
        EXPECT_EQ(got[0], want);
        EXPECT_EQ(got[1], want);
        EXPECT_EQ(aErrors[0], aErrors[1]);
        ASSERT_FALSE(aErrors[0].empty());
        EXPECT_NE(aErrors[0].front().find("140 parser errors"), std::string::npos)
            << aErrors[0].front();
    }
}

// ---- segments ---------------------------------------------------------------------

namespace {
std::string numberedFile(int nRecords, const std::string& sField = "") {
    std::string s = "h\n";
    for (int i = 1; i <= nRecords; ++i)
        s += (sField.empty() ? std::to_string(i) : sField) + "\n";
    return s;
}
}  // namespace

TEST(CsvSegments, RecordCap) {
    Reader r(numberedFile(20000));
    CsvSegment s1 = r.reader.getBatchSegment(0, false);
    ASSERT_EQ(s1.aRecords.size(), 16381u);
    EXPECT_EQ(*s1.aRecords.front().field(0), "1");
    EXPECT_EQ(*s1.aRecords.back().field(0), "16381");
    EXPECT_EQ(s1.nLastRecordProcessed, 16381);
    CsvSegment s2 = r.reader.getBatchSegment(0, false);
    ASSERT_EQ(s2.aRecords.size(), 3619u);
    EXPECT_EQ(*s2.aRecords.front().field(0), "16382");
    EXPECT_EQ(*s2.aRecords.back().field(0), "20000");
    EXPECT_EQ(s2.nLastRecordProcessed, 20000);
    CsvSegment s3 = r.reader.getBatchSegment(0, false);
    EXPECT_TRUE(s3.aRecords.empty());
    EXPECT_FALSE(s3.err);
}

TEST(CsvSegments, FullSecondSegmentHolds16383) {
    Reader r(numberedFile(40000));
    EXPECT_EQ(r.reader.getBatchSegment(0, false).aRecords.size(), 16381u);
    CsvSegment s2 = r.reader.getBatchSegment(0, false);
    EXPECT_EQ(s2.aRecords.size(), 16383u);
    EXPECT_EQ(s2.nLastRecordProcessed, 32764);
    EXPECT_EQ(*r.reader.getBatchSegment(0, false).aRecords.front().field(0), "32765");
}

TEST(CsvSegments, ByteBudget) {
    // Header "h" costs 1 of the 10 budget bytes; records cost 3 each.
    Reader r("h\nabc\ndef\nghi\njkl\nmno\npqr\nstu\n");
    CsvSegment s1 = r.reader.getBatchSegment(10, false);
    EXPECT_EQ(rowsOf(s1), (Rows{{"abc"}, {"def"}, {"ghi"}}));
    EXPECT_EQ(s1.nLastRecordProcessed, 3);
    CsvSegment s2 = r.reader.getBatchSegment(10, false);
    EXPECT_EQ(rowsOf(s2), (Rows{{"jkl"}, {"mno"}, {"pqr"}}));
    EXPECT_EQ(s2.nLastRecordProcessed, 6);
    CsvSegment s3 = r.reader.getBatchSegment(10, false);
    EXPECT_EQ(rowsOf(s3), (Rows{{"stu"}}));
    EXPECT_EQ(s3.nLastRecordProcessed, 7);
    EXPECT_TRUE(r.reader.getBatchSegment(10, false).aRecords.empty());
}

TEST(CsvSegments, LongFieldsCountFourBytesOutsideBulkLoads) {
    const std::string sLong(32001, 'L');
    const std::string sEdge(32000, 'E');
    const std::string sInput = "h\n" + sLong + "\n" + sLong + "\n" + sLong + "\n";
    {
        // 1 + 4 + 4 = 9; a third deferred field would make 13.
        Reader r(sInput);
        EXPECT_EQ(r.reader.getBatchSegment(10, false).aRecords.size(), 2u);
        EXPECT_EQ(r.reader.getBatchSegment(10, false).aRecords.size(), 1u);
    }
    {
        // In a bulk load every byte counts: each record is a segment of its own.
        Reader r(sInput);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(r.reader.getBatchSegment(10, true).aRecords.size(), 1u);
        EXPECT_TRUE(r.reader.getBatchSegment(10, true).aRecords.empty());
    }
    {
        // Exactly 32000 bytes is not deferred.
        Reader r("h\n" + sEdge + "\n" + sEdge + "\n");
        EXPECT_EQ(r.reader.getBatchSegment(64000, false).aRecords.size(), 1u);
        EXPECT_EQ(r.reader.getBatchSegment(64000, false).aRecords.size(), 1u);
    }
}

TEST(CsvSegments, OversizedRecordsAreNeverLost) {
    {
        // A header longer than the budget is still dropped, not returned.
        Reader r("hhhhhhhhhhhhhhhhhhhh\na\nb\n");
        CsvSegment s1 = r.reader.getBatchSegment(5, false);
        EXPECT_EQ(rowsOf(s1), (Rows{{"a"}, {"b"}}));
        EXPECT_FALSE(s1.err);
    }
    {
        // A first data record over the budget comes in segment 1 by itself,
        // not after an empty segment that would end the reading.
        Reader r("h\n0123456789abc\nd\n");
        EXPECT_EQ(rowsOf(r.reader.getBatchSegment(5, false)), (Rows{{"0123456789abc"}}));
        EXPECT_EQ(rowsOf(r.reader.getBatchSegment(5, false)), (Rows{{"d"}}));
    }
    {
        Reader r("h\na\n0123456789abc\nd\n");
        EXPECT_EQ(rowsOf(r.reader.getBatchSegment(5, false)), (Rows{{"a"}}));
        EXPECT_EQ(rowsOf(r.reader.getBatchSegment(5, false)), (Rows{{"0123456789abc"}}));
        EXPECT_EQ(rowsOf(r.reader.getBatchSegment(5, false)), (Rows{{"d"}}));
    }
}

TEST(CsvSegments, ReadErrorReturnsRecordsSoFar) {
    struct FailingSource : CsvByteSource {
        CsvMemorySource inner{"h\na\nb\nc"};
        int nCalls = 0;
        Result<std::size_t> read(std::span<std::uint8_t> buf) override {
            if (++nCalls > 6)
                return fail(Error("read in.csv: input/output error"));
            return inner.read(buf.first(1));
        }
    } src;
    CsvRecordReader reader(src, "in.csv", ",", "\"");
    CsvSegment seg = reader.getBatchSegment(0, false);
    EXPECT_EQ(rowsOf(seg), (Rows{{"a"}, {"b"}}));
    EXPECT_EQ(errText(seg), "read in.csv: input/output error");
    EXPECT_FALSE(seg.bParseError);
    EXPECT_EQ(seg.nLastRecordProcessed, 0);
}

// ---- limits against hostile input ------------------------------------------------

TEST(CsvLimits, RecordLengthFieldCountAndSegmentMemory) {
    CsvLimits small{.uMaxRecordBytes = 16, .uMaxFieldsPerRecord = 4, .uMaxSegmentHeldBytes = 300};
    {
        // A too-long line is an error that ends the reading: where it ends is
        // not looked for, and the records behind it are not read.
        Reader r("h\nok\n" + std::string(100, 'x') + "\nlater\n", 4096, ",", "\"", small);
        CsvSegment seg = r.reader.getBatchSegment(0, false);
        EXPECT_EQ(rowsOf(seg), (Rows{{"ok"}}));
        EXPECT_EQ(errText(seg),
                  "\n1 parser errors:\n"
                  "parse error in record 2; line 3: record longer than 16 bytes");
        EXPECT_TRUE(r.reader.getBatchSegment(0, false).aRecords.empty());
    }
    {
        // So is a quoted field that never closes within the limit (the line is
        // the one where the limit is met).
        Reader r("h\nok\n\"yyyyyy\nyyyyyy\nyyyyyy\nz\n", 4096, ",", "\"", small);
        CsvSegment seg = r.reader.getBatchSegment(0, false);
        EXPECT_EQ(rowsOf(seg), (Rows{{"ok"}}));
        EXPECT_EQ(errText(seg),
                  "\n1 parser errors:\n"
                  "parse error in record 2; line 5: record longer than 16 bytes");
    }
    {
        Reader r("h\n,,,,,,\n", 4096, ",", "\"", small);
        CsvSegment seg = r.reader.getBatchSegment(0, false);
        EXPECT_EQ(errText(seg),
                  "\n1 parser errors:\nparse error in record 1; line 2: record has more than 4 "
                  "fields");
    }
    {
        // Each record holds 64 + 8 bytes: four fit in 300, the fifth opens a segment.
        Reader r(numberedFile(6, "12345678"), 4096, ",", "\"", small);
        EXPECT_EQ(r.reader.getBatchSegment(0, false).aRecords.size(), 4u);
        EXPECT_EQ(r.reader.getBatchSegment(0, false).aRecords.size(), 2u);
    }
}

// Gigabytes of zeros without a line end, as a sparse file reads: the limit is
// met once the record's limit and one byte are read, whichever rule of the
// parse meets it (a record that needs more, a quote that fails the line
// early), and the input behind it is never read.
TEST(CsvLimits, ALongRecordIsFoundAtItsLimit) {
    struct Zeros : CsvByteSource {
        explicit Zeros(std::string sHead) : sHead(std::move(sHead)) {}
        Result<std::size_t> read(std::span<std::uint8_t> buf) override {
            const std::size_t uHead = std::min(buf.size(), sHead.size() - std::min(uRead, sHead.size()));
            std::memcpy(buf.data(), sHead.data() + uRead, uHead);
            const std::size_t n = std::min<std::uint64_t>(buf.size(), kTotal - uRead);
            std::memset(buf.data() + uHead, '0', n - uHead);
            uRead += n;
            return n;
        }
        const std::uint64_t kTotal = std::uint64_t{4} << 30;
        std::string sHead;
        std::uint64_t uRead = 0;
    };
    const CsvLimits limits{};
    const std::uint64_t uLimit = limits.uMaxRecordBytes;
    for (const char* pcHead : {"h\n", "h\n\"a\"b", "h\nok\n\""}) {
        SCOPED_TRACE(pcHead);
        Zeros src(pcHead);
        CsvRecordReader reader(src, "zeros.csv", ",", "\"", limits);
        CsvSegment seg = reader.getBatchSegment(0, false);
        ASSERT_TRUE(seg.err);
        EXPECT_NE(seg.err->text().find("record longer than " + std::to_string(uLimit) + " bytes"),
                  std::string::npos)
            << seg.err->text();
        EXPECT_LE(src.uRead, uLimit + 1 + src.sHead.size()) << src.uRead;
        EXPECT_TRUE(reader.getBatchSegment(0, false).aRecords.empty());
        EXPECT_LE(src.uRead, uLimit + 1 + src.sHead.size());
    }
}

// ---- writing ----------------------------------------------------------------------

TEST(CsvFormat, Fields) {
    struct Case {
        std::vector<CsvField> aFields;
        std::string sSep, sQuote, sWant;
    } cases[] = {
        {{std::nullopt, "a", std::nullopt}, ",", "\"", ",a,\n"},
        {{"a", "", "b"}, ",", "\"", "a,\"\",b\n"},
        {{"a,b", "c\rd", "e\nf"}, ",", "\"", "\"a,b\",\"c\rd\",\"e\nf\"\n"},
        {{"say \"hi\""}, ",", "\"", "\"say \"\"hi\"\"\"\n"},
        {{" lead", "trail "}, ",", "\"", " lead,trail \n"},
        {{}, ",", "\"", "\n"},
        {{std::nullopt}, ",", "\"", "\n"},
        {{"x\xC2\xA7y", "z"}, "\xC2\xA7", "\"", "\"x\xC2\xA7y\"\xC2\xA7z\n"},
        {{"a\xC2\xAB"
          "b"},
         ",",
         "\xC2\xAB",
         "\xC2\xAB"
         "a\xC2\xAB\xC2\xAB"
         "b\xC2\xAB\n"},
    };
    for (const auto& c : cases) {
        std::string sOut;
        appendCsvRecord(sOut, c.aFields, c.sSep, c.sQuote);
        EXPECT_EQ(sOut, c.sWant);
    }
    std::string sOut;
    appendCsvField(sOut, "plain", ",", "\"", true);
    EXPECT_EQ(sOut, "\"plain\"");
}

TEST(CsvFormat, Floats) {
    struct Case {
        double d;
        const char* sWant;
    } cases[] = {
        {1, "1e+00"},
        {0.1, "1e-01"},
        {-2.5, "-2.5e+00"},
        {1234.5, "1.2345e+03"},
        {1e100, "1e+100"},
        {0, "0e+00"},
        {5e-324, "5e-324"},
        {0.3, "3e-01"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCsvFloat(c.d), c.sWant);
}

TEST(CsvFormat, WrittenRecordsReadBack) {
    const std::vector<std::vector<CsvField>> aRecords = {
        {"h1", "h2", "h3"},
        {"a", std::nullopt, ""},
        {"q\"q", "line\r\nbreak", "sep,arated"},
        {std::nullopt, std::nullopt, "\"\""},
    };
    for (auto [sSep, sQuote] : {std::pair{",", "\""}, std::pair{"\xC2\xA7", "\xC2\xAB"}}) {
        std::string sFile;
        for (const auto& rec : aRecords)
            appendCsvRecord(sFile, rec, sSep, sQuote);
        Reader r(sFile, 7, sSep, sQuote);
        CsvSegment seg = r.reader.getBatchSegment(0, false);
        EXPECT_EQ(errText(seg), "");
        ASSERT_EQ(seg.aRecords.size(), aRecords.size() - 1);
        for (std::size_t i = 0; i < seg.aRecords.size(); ++i)
            EXPECT_EQ(seg.aRecords[i].fields(), aRecords[i + 1]);
    }
}
