/*
 * Recognises a procedure definition, plans the cuts in its text and builds the parcels that carry
 * each piece. procedureSegments yields offsets and last flags without copying text, and
 * composeTSRStartParcels turns one piece into a parcel list with the help of the smaller
 * composers. No state is kept between calls, so the caller must number the segments and pass the
 * same header choice for each.
 */
#include "quendralsql/QuendralRowsProcedure.h"

#include <array>

#include "quendralsql/QuendralRowsParcels.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

// Cut point of a long remainder: the segment limit less 4.
constexpr std::size_t kProcedureCut = kMaxProcedureSegment - 4;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// In UTF-8 the bytes after a character's first have 10 as their top bits: of C3 A9, A9 masks to 80
// and C3 to C0.
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// Leading white space makes the first piece empty and so gives false. White space after PROCEDURE
// is enough for a third piece, which may be empty.
bool isCreateProcedure(std::string_view s) {
    std::string_view aPieces[2];
    for (std::string_view& piece : aPieces) {
        std::size_t u = 0;
        while (u < s.size() && !isSpace(s[u]))
            ++u;
        if (u == s.size())
            return false;  // fewer than three pieces
        piece = s.substr(0, u);
        while (u < s.size() && isSpace(s[u]))
            ++u;
        s.remove_prefix(u);
    }
    return (equalFoldASCII(aPieces[0], "CREATE") || equalFoldASCII(aPieces[0], "REPLACE")) &&
           equalFoldASCII(aPieces[1], "PROCEDURE");
}

bool altHeaderRequired(std::size_t uTextLength) {
    // At the 65,535 limit, 65,531 bytes still take the short form and 65,532 the long.
    return uTextLength + 4 > kMaxShortParcelLength;
}

std::vector<ProcedureSegment> procedureSegments(std::string_view sText) {
    std::vector<ProcedureSegment> a;
    std::size_t uOffset = 0;
    for (;;) {
        const std::size_t uRemaining = sText.size() - uOffset;
        if (uRemaining <= kMaxProcedureSegment) {
            a.push_back({uOffset, uRemaining, true});
            return a;
        }
        // 1,000,000 ASCII bytes give a segment of 999,496 and a last one of 504.
        std::size_t uEnd = uOffset + kProcedureCut;
        while (uEnd < sText.size() && isContinuationByte(sText[uEnd]))
            ++uEnd;
        a.push_back({uOffset, uEnd - uOffset, false});
        uOffset = uEnd;
    }
}

Bytes composeMultiTSRParcel(std::uint16_t uSegment, bool bLast, bool bLongHeader) {
    std::array<std::uint8_t, 3> body{};
    putU16(body, 0, uSegment);
    body[2] = bLast ? 1 : 0;
    Bytes parcel;
    if (bLongHeader) {
        appendU16(parcel, PCLMULTITSR | kParcelLongFormBit);
        // The 16-bit length stays 0 in the long form; the real length follows in 32 bits and
        // counts the header too.
        appendU16(parcel, 0);
        appendU32(parcel, static_cast<std::uint32_t>(kLongParcelHeaderLength + body.size()));
    } else {
        appendU16(parcel, PCLMULTITSR);
        appendU16(parcel, static_cast<std::uint16_t>(kShortParcelHeaderLength + body.size()));
    }
    parcel.insert(parcel.end(), body.begin(), body.end());
    return parcel;
}

Bytes composeSPOptionsParcel() {
    static constexpr std::array<std::uint8_t, 2> s_aby{'N', 'Y'};
    return makeParcel(PCLSPOPTIONS, {ByteView(s_aby)});
}

std::vector<Bytes> composeTSRStartParcels(ByteView segment, std::uint16_t uSegment, bool bLast,
                                          bool bLongHeader, ByteView optionsBody,
                                          std::uint32_t uResponseLimit) {
    const bool bFirst = uSegment == 1;
    std::vector<Bytes> a;
    a.push_back(composeMultiTSRParcel(uSegment, bLast, bLongHeader));
    if (bFirst)
        a.push_back(makeParcel(PCLOPTIONS, {optionsBody}));
    a.push_back(makeParcel(PCLINDICREQ, {segment}));
    if (bFirst)
        a.push_back(composeSPOptionsParcel());
    // False means the response is not to be kept.
    a.push_back(composeResponseParcel(false, uResponseLimit));
    return a;
}

}  // namespace quendralsql
