// Text conversion: the UTF routines, the framework's gssp_convert_utf and the
// 8-bit code-set conversion through the system converter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "qngss/gsspapi.h"
#include "utfconvert/ConvertUTF.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The units are copied as they lie in memory, so the octets follow the byte order of the host.
// raw<UTF16>({0xD83D, 0xDE00}) gives four octets, 3D D8 00 DE on a little-endian machine.
template <typename T>
Bytes raw(std::initializer_list<T> units) {
    Bytes out(units.size() * sizeof(T));
    std::memcpy(out.data(), std::data(units), out.size());
    return out;
}

struct Converted {
    OM_uint32 major;
    OM_uint32 minor;
    Bytes out;
};

// One gssp_convert_utf call with the lenient flag set. The output descriptor starts empty, and the
// library allocates the text. A null value leaves `out` empty, which Failures relies on.
Converted convert(const Bytes& in, uint32_t from, uint32_t to) {
    qngss_buffer_desc src{in.size(), const_cast<unsigned char*>(in.data())};
    qngss_buffer_desc dst{0, nullptr};
    gssp_utf_convert_flags_t flags{from, to, GSSP_UTF_LENIENT_CONVERSION};
    Converted c{};
    c.major = gssp_convert_utf(&c.minor, &src, &dst, &flags);
    if (dst.value != nullptr) {
        // The text is copied before it is released. The buffer goes back through std::free, so it
        // must come from malloc.
        const auto* p = static_cast<const unsigned char*>(dst.value);
        c.out.assign(p, p + dst.length);
        std::free(dst.value);
    }
    return c;
}

// The supplementary character shows the arithmetic: 0x1F600 less 0x10000 is 0xF600, whose upper
// ten bits, 0x3D, give 0xD83D and whose lower ten, 0x200, give 0xDE00. 0x7FF is the last character
// of two UTF-8 octets, and 0x10FFFF the last one a surrogate pair can hold.
TEST(ConvertUtf, FormatPairs) {
    struct Case {
        Bytes in;
        uint32_t from;
        uint32_t to;
        Bytes out;
    } cases[] = {
        {{0x61, 0x62, 0x63}, GSSP_UTF8, GSSP_UTF16, raw<UTF16>({0x61, 0x62, 0x63})},
        {{0x61, 0x62, 0x63}, GSSP_UTF8, GSSP_ISO8859_1, {0x61, 0x62, 0x63}},
        {{0xC3, 0xA9}, GSSP_UTF8, GSSP_ISO8859_1, {0xE9}},
        // ISO-8859-1 asked for as UTF-8 is handed on unchanged.
        {{0xE9}, GSSP_ISO8859_1, GSSP_UTF8, {0xE9}},
        {{0xE9}, GSSP_ISO8859_1, GSSP_ISO8859_1, {0xE9}},
        {{0xF0, 0x9F, 0x98, 0x80}, GSSP_UTF8, GSSP_UTF16, raw<UTF16>({0xD83D, 0xDE00})},
        {{0xF0, 0x9F, 0x98, 0x80}, GSSP_UTF8, GSSP_UTF32, raw<UTF32>({0x1F600})},
        {raw<UTF16>({0xD83D, 0xDE00, 0x41}), GSSP_UTF16, GSSP_UTF8, {0xF0, 0x9F, 0x98, 0x80, 0x41}},
        {raw<UTF16>({0xD83D, 0xDE00}), GSSP_UTF16, GSSP_UTF32, raw<UTF32>({0x1F600})},
        {raw<UTF32>({0x20AC, 0x7FF}), GSSP_UTF32, GSSP_UTF8, {0xE2, 0x82, 0xAC, 0xDF, 0xBF}},
        {raw<UTF32>({0x10FFFF}), GSSP_UTF32, GSSP_UTF16, raw<UTF16>({0xDBFF, 0xDFFF})},
        // Only whole units of UTF-16 input are read.
        {{0x41, 0x00, 0x42}, GSSP_UTF16, GSSP_UTF8, {0x41}},
    };
    for (const Case& c : cases) {
        const Converted r = convert(c.in, c.from, c.to);
        EXPECT_EQ(r.major, 0u) << c.from << "->" << c.to;
        EXPECT_EQ(r.minor, QNGSS_MIN_SUCCESS);
        EXPECT_EQ(r.out, c.out) << c.from << "->" << c.to;
    }
}

TEST(ConvertUtf, UnalignedInputUnits) {
    // UTF-16 / UTF-32 octets that do not start on a unit boundary.
    const Bytes u16 = raw<UTF16>({0x68, 0xE9});
    const Bytes u32 = raw<UTF32>({0x1F600});
    for (const auto& [units, from] : {std::pair{u16, GSSP_UTF16}, std::pair{u32, GSSP_UTF32}}) {
        // One spare octet in front puts the first unit at an odd address, so a converter that read
        // the input through a UTF16 or UTF32 pointer would make a misaligned access.
        Bytes storage(units.size() + 1);
        std::memcpy(storage.data() + 1, units.data(), units.size());
        qngss_buffer_desc src{units.size(), storage.data() + 1};
        qngss_buffer_desc dst{0, nullptr};
        gssp_utf_convert_flags_t flags{static_cast<uint32_t>(from), GSSP_UTF8, 0};
        OM_uint32 minor = 0;
        // ASSERT rather than EXPECT, because the lines below read through dst.value and need a
        // successful call.
        ASSERT_EQ(gssp_convert_utf(&minor, &src, &dst, &flags), 0u);
        const auto* p = static_cast<const unsigned char*>(dst.value);
        // 0xE9 takes two octets: its top two bits make C3 and its low six bits, 0x29, make A9.
        // With 0x68 in front that is three octets from two units.
        EXPECT_EQ(Bytes(p, p + dst.length),
                  from == GSSP_UTF16 ? (Bytes{0x68, 0xC3, 0xA9}) : (Bytes{0xF0, 0x9F, 0x98, 0x80}));
        std::free(dst.value);
    }
}

TEST(ConvertUtf, GrowsTheOutputUntilItFits) {
    // Three-octet characters need 1.0 octets of UTF-8 per octet of UTF-16
    // input, more than the first guess of 0.75.
    std::vector<UTF16> units(200, 0x20AC);
    // 200 units make 400 octets of input. Each 0x20AC becomes E2 82 AC, so 600 octets come out,
    // where 0.75 of the input would be room for only 300.
    Bytes in(units.size() * 2);
    std::memcpy(in.data(), units.data(), in.size());
    const Converted r = convert(in, GSSP_UTF16, GSSP_UTF8);
    ASSERT_EQ(r.major, 0u);
    EXPECT_EQ(r.out.size(), 600u);
    // UTF-32 to UTF-8 starts at 0.35.
    const Converted r2 = convert(raw<UTF32>({0x10000, 0x10000, 0x10000}), GSSP_UTF32, GSSP_UTF8);
    ASSERT_EQ(r2.major, 0u);
    // Three characters of four octets each, as long in UTF-8 as in UTF-32. A buffer of 0.35 times
    // 12 octets would hold just one of them.
    EXPECT_EQ(r2.out.size(), 12u);
}

// The rows go through convert, so the lenient flag is set and ill-formed text is still expected to
// be refused. The minor code tells the cases apart: 0xE10000C2 for input that stops inside a
// character, 0xE10000C1 for a sequence that is no character, such as ED A0 80 (the surrogate
// 0xD800) or F4 90 80 80 (0x110000), and 0xE10000C0 for a format pair that is not served. Empty
// input shares that last minor but has a major of its own.
TEST(ConvertUtf, Failures) {
    struct Case {
        Bytes in;
        uint32_t from;
        uint32_t to;
        OM_uint32 major;
        OM_uint32 minor;
    } cases[] = {
        {{0xC3}, GSSP_UTF8, GSSP_UTF16, 0x000D0000, 0xE10000C2},
        {{0xED, 0xA0, 0x80}, GSSP_UTF8, GSSP_UTF16, 0x000D0000, 0xE10000C1},
        {{0xC0, 0xAF}, GSSP_UTF8, GSSP_UTF32, 0x000D0000, 0xE10000C1},  // overlong
        {{0xF4, 0x90, 0x80, 0x80}, GSSP_UTF8, GSSP_UTF16, 0x000D0000, 0xE10000C1},
        {raw<UTF16>({0x41, 0xD800}), GSSP_UTF16, GSSP_UTF8, 0x000D0000, 0xE10000C2},
        {raw<UTF16>({0xDC00}), GSSP_UTF16, GSSP_UTF32, 0x000D0000, 0xE10000C1},
        {raw<UTF32>({0x110000}), GSSP_UTF32, GSSP_UTF8, 0x000D0000, 0xE10000C1},
        {raw<UTF32>({0xD800}), GSSP_UTF32, GSSP_UTF16, 0x000D0000, 0xE10000C1},
        // A character ISO-8859-1 cannot hold.
        {{0xE2, 0x82, 0xAC}, GSSP_UTF8, GSSP_ISO8859_1, 0x010D0000, 0xE1000131},
        {{0x41}, GSSP_ISO8859_1, GSSP_UTF16, 0x000D0000, 0xE10000C0},
        {{0x41}, GSSP_EBCDIC, GSSP_UTF8, 0x000D0000, 0xE10000C0},
        {{0x41}, GSSP_UTF8, GSSP_EBCDIC, 0x000D0000, 0xE10000C0},
        {{0x41}, GSSP_UTF8, 6, 0x000D0000, 0xE10000C0},
        {{}, GSSP_UTF8, GSSP_UTF16, 0x01000000, 0xE10000C0},
    };
    for (const Case& c : cases) {
        const Converted r = convert(c.in, c.from, c.to);
        EXPECT_EQ(r.major, c.major) << c.from << "->" << c.to << " " << c.in.size();
        EXPECT_EQ(r.minor, c.minor) << c.from << "->" << c.to << " " << c.in.size();
        // A failed conversion must hand out no partial text, even where the start of the input was
        // good, as with 0x41 before the lone 0xD800.
        EXPECT_TRUE(r.out.empty());
    }
    OM_uint32 minor = 0;
    unsigned char a = 'a';
    qngss_buffer_desc src{1, &a};
    gssp_utf_convert_flags_t flags{GSSP_UTF8, GSSP_UTF16, 0};
    // A missing output descriptor and missing flags answer with different majors. The second is
    // the one empty input gets too.
    EXPECT_EQ(gssp_convert_utf(&minor, &src, nullptr, &flags), 0x02000000u);
    EXPECT_EQ(gssp_convert_utf(&minor, &src, &src, nullptr), 0x01000000u);
}

// Unlike gssp_convert_utf, this routine writes into the caller's buffer and moves both positions
// as it goes. `s` and `t` therefore have to be set back before a call that is to start afresh.
TEST(ConvertUtf, EightBitCodeSets) {
    // "Az9" in IBM-1047 is C1 A9 F9.
    const unsigned char utf8[] = {'A', 'z', '9'};
    unsigned char out[8] = {};
    const unsigned char* s = utf8;
    unsigned char* t = out;
    gssp_utf_convert_flags_t toEbcdic{GSSP_UTF8, GSSP_EBCDIC, 0};
    OM_uint32 minor = 0;
    ASSERT_EQ(Convert8BitAndUTF8(&minor, &s, utf8 + 3, &t, out + sizeof out, &toEbcdic), 0u);
    EXPECT_EQ(t - out, 3);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xC1, 0xA9, 0xF9}));
    EXPECT_EQ(s, utf8 + 3);

    // Not enough room: the positions stop at what was converted.
    s = utf8;
    t = out;
    // Room for two octets lets 'A' and 'z' through. The source position stays at '9', so a caller
    // could go on from there with more room.
    EXPECT_EQ(Convert8BitAndUTF8(&minor, &s, utf8 + 3, &t, out + 2, &toEbcdic), 0x020D0000u);
    EXPECT_EQ(minor, 0xE1000133u);
    EXPECT_EQ(s, utf8 + 2);

    // Input ending inside a character.
    const unsigned char cut[] = {'a', 0xC3};
    s = cut;
    t = out;
    gssp_utf_convert_flags_t toLatin{GSSP_UTF8, GSSP_ISO8859_1, 0};
    // 'a' is complete, but C3 announces a second octet that the input lacks. This has a minor code
    // different from the one for a full output.
    EXPECT_EQ(Convert8BitAndUTF8(&minor, &s, cut + 2, &t, out + sizeof out, &toLatin), 0x010D0000u);
    EXPECT_EQ(minor, 0xE1000132u);

    gssp_utf_convert_flags_t refused{GSSP_UTF16, GSSP_UTF8, 0};
    s = utf8;
    EXPECT_EQ(Convert8BitAndUTF8(&minor, &s, utf8 + 3, &t, out + sizeof out, &refused),
              0x000D0000u);
    EXPECT_EQ(minor, 0xE10000C0u);
    // Start and end are both utf8, an empty input, which is an error here and not a success with
    // no output. It counts on the refused call above having left `s` where it was.
    EXPECT_EQ(Convert8BitAndUTF8(&minor, &s, utf8, &t, out + sizeof out, &toLatin), 0x01000000u);
    t = out;
    // The output end equals its start, so there is no room at all. That gives another major than
    // running out of room halfway.
    EXPECT_EQ(Convert8BitAndUTF8(&minor, &s, utf8 + 3, &t, out, &toLatin), 0x02000000u);
}

TEST(UtfRoutines, StopAtTheCharacterThatDoesNotFitAndLenientReplacement) {
    const UTF8 src[] = {'a', 0xF0, 0x9F, 0x98, 0x80};
    // Room for two units: 'a' takes one, and the surrogate pair needs two. Half a pair must not be
    // written, so `t` ends at dst + 1.
    UTF16 dst[2];
    const UTF8* s = src;
    UTF16* t = dst;
    EXPECT_EQ(ConvertUTF8toUTF16(&s, src + 5, &t, dst + 2, strictConversion), targetExhausted);
    EXPECT_EQ(s, src + 1);  // stays at the pair that did not fit
    EXPECT_EQ(t, dst + 1);

    // A low surrogate with no high one before it. Lenient conversion puts 0xFFFD in its place and
    // goes on with the next unit.
    const UTF16 lone[] = {0xDC00, 0x41};
    const UTF16* ls = lone;
    UTF32 out[2];
    UTF32* lt = out;
    EXPECT_EQ(ConvertUTF16toUTF32(&ls, lone + 2, &lt, out + 2, lenientConversion), conversionOK);
    EXPECT_EQ(out[0], 0xFFFDu);
    EXPECT_EQ(out[1], 0x41u);

    // The first value past the Unicode range. Its replacement 0xFFFD is a single unit, not a pair.
    const UTF32 big[] = {0x110000};
    const UTF32* bs = big;
    UTF16 b16[2];
    UTF16* bt = b16;
    EXPECT_EQ(ConvertUTF32toUTF16(&bs, big + 1, &bt, b16 + 2, lenientConversion), conversionOK);
    EXPECT_EQ(b16[0], 0xFFFD);

    // The rows sit at the edges of the legal ranges. C1 BF would be 0x7F, which fits one octet,
    // and E0 9F 80 would be 0x7C0, which fits two, so both are overlong. ED 9F BF is 0xD7FF, just
    // below the surrogates, and F4 8F BF BF is 0x10FFFF, the last character.
    struct Legal {
        Bytes seq;
        bool legal;
    } legal[] = {
        {{0x41}, true},
        {{0xC2, 0x80}, true},
        {{0xC1, 0xBF}, false},
        {{0xE0, 0x9F, 0x80}, false},
        {{0xED, 0x9F, 0xBF}, true},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},
        {{0xF5, 0x80, 0x80, 0x80}, false},
        {{0x80}, false},
        {{0xE2, 0x82}, false},
    };
    for (const Legal& l : legal) {
        EXPECT_EQ(isLegalUTF8Sequence(l.seq.data(), l.seq.data() + l.seq.size()) != 0, l.legal)
            << std::hex << int(l.seq[0]);
    }
}

}  // namespace
