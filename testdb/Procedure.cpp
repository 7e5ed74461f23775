#include "testdb/Procedure.h"

#include <cctype>

namespace testdb {

namespace {

std::string flavorText(std::uint16_t uFlavor) {
    return std::to_string(uFlavor);
}

}  // namespace

std::expected<ProcedureSegment, std::string> parseProcedureSegment(const std::vector<Parcel>& a) {
    ProcedureSegment seg;
    std::size_t i = 0;
    auto flavor = [&a, &i] { return i < a.size() ? a[i].uFlavor : std::uint16_t{0}; };
    if (flavor() != kPclMultiTsr || a[i].body.size() != 3) {
        return std::unexpected("a procedure segment must begin with a MULTITSR parcel of 3 bytes");
    }
    Reader r(a[i].body);
    seg.m_uNumber = r.u16();
    const std::uint8_t uLast = r.u8();
    if (uLast > 1) {
        return std::unexpected("MULTITSR last-segment flag " + std::to_string(uLast) +
                               " is neither 0 nor 1");
    }
    seg.m_bLast = uLast == 1;
    seg.m_bLongHeader = a[i].bLongForm;
    ++i;
    if (flavor() == kPclOptions) {
        seg.m_abyOptions = Bytes(a[i].body.begin(), a[i].body.end());
        ++i;
    }
    if (flavor() != kPclIndicReq && flavor() != kPclRequest) {
        return std::unexpected("the procedure text parcel is missing (parcel " +
                               flavorText(flavor()) + " at position " + std::to_string(i + 1) +
                               ")");
    }
    seg.m_sText.assign(a[i].body.begin(), a[i].body.end());
    ++i;
    if (flavor() == kPclSpOptions) {
        if (a[i].body.size() != 2) {
            return std::unexpected("SPOPTIONS parcel of " + std::to_string(a[i].body.size()) +
                                   " bytes instead of 2");
        }
        seg.m_bSpOptions = true;
        ++i;
    }
    const std::uint16_t uResp = flavor();
    if (uResp == kPclResp && a[i].body.size() == 2) {
        seg.m_uResponseLimit = Reader(a[i].body).u16();
    } else if ((uResp == kPclBigResp || uResp == kPclBigKeepResp) && a[i].body.size() == 4) {
        seg.m_uResponseLimit = Reader(a[i].body).u32();
    } else {
        return std::unexpected(i < a.size() ? "unexpected parcel " + flavorText(uResp) +
                                                  " at position " + std::to_string(i + 1)
                                            : std::string("the response size parcel is missing"));
    }
    seg.m_uResponseFlavor = uResp;
    ++i;
    if (i != a.size()) {
        return std::unexpected("parcel " + flavorText(flavor()) +
                               " after the response size parcel");
    }
    return seg;
}

void ProcedureAssembly::reset() {
    m_uNext = 0;
    m_bLongHeader = false;
    m_abyOptions.clear();
    std::string().swap(m_sText);
}

std::expected<std::optional<std::string>, std::string> ProcedureAssembly::add(
    ProcedureSegment seg, std::size_t uMaxBytes) {
    auto refuse = [this](std::string sReason) {
        reset();
        return std::unexpected(std::move(sReason));
    };
    const bool bFirst = seg.m_uNumber == 1;
    if (seg.m_uNumber != expected()) {
        return refuse("Procedure text segment " + std::to_string(seg.m_uNumber) +
                      " is out of step: segment " + std::to_string(expected()) + " was expected.");
    }
    if (bFirst && !seg.m_bSpOptions) {
        return refuse("The first segment of a procedure text must carry the SPOPTIONS parcel.");
    }
    if (!bFirst && (seg.m_bSpOptions || seg.m_abyOptions)) {
        return refuse("Procedure text segment " + std::to_string(seg.m_uNumber) +
                      " carries an options or SPOPTIONS parcel; only the first segment may.");
    }
    if (!bFirst && seg.m_bLongHeader != m_bLongHeader) {
        return refuse("Procedure text segment " + std::to_string(seg.m_uNumber) +
                      " has its MULTITSR parcel in another form than segment 1.");
    }
    if (!seg.m_bLast && seg.m_uNumber == 0xFFFF) {
        return refuse("A procedure text may have at most 65535 segments.");
    }
    if (m_sText.size() + seg.m_sText.size() > uMaxBytes) {
        return refuse("The procedure text exceeds " + std::to_string(uMaxBytes) + " bytes.");
    }
    if (bFirst) {
        m_bLongHeader = seg.m_bLongHeader;
        m_abyOptions = seg.m_abyOptions.value_or(Bytes());
    }
    m_sText += seg.m_sText;
    if (!seg.m_bLast) {
        m_uNext = static_cast<std::uint16_t>(seg.m_uNumber + 1);
        return std::nullopt;
    }
    std::string sWhole = std::move(m_sText);
    reset();
    return sWhole;
}

std::uint16_t procedureActivityType(const std::string& sText) {
    std::size_t i = 0;
    while (i < sText.size() && std::isspace(static_cast<unsigned char>(sText[i]))) {
        ++i;
    }
    std::string sWord;
    while (i < sText.size() && std::isalpha(static_cast<unsigned char>(sText[i]))) {
        sWord += static_cast<char>(std::toupper(static_cast<unsigned char>(sText[i++])));
    }
    return sWord == "REPLACE" ? 107 : 104;
}

}  // namespace testdb
