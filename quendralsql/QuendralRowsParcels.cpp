/*
 * Turns one request into the ordered list of parcels that a Start message carries.
 * composeStartParcels drives the work: it picks the parcels by session kind and calls the
 * composers for the options, the bind description, the rows and the response size. Rows arrive
 * either as typed values, each composed into a parcel of its own, or from a DataParcelSource,
 * which is only measured here and writes its bytes later into the finished message. Both ways rest
 * on the length functions and the writers agreeing byte for byte, since space is set aside from
 * the computed length before anything is written.
 */
#include "quendralsql/QuendralRowsParcels.h"

#include <algorithm>
#include <array>

#include "quendralsql/Config.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

// Has to be at least the largest value optionsLength returns, because composeOptionsParcel copies
// that many bytes out of an array of this size.
constexpr std::size_t kMaxOptionsLength = 21;

// Picks the types whose DataInfo entry carries precision and scale where other types carry a byte
// count. The range test relies on the period type codes lying between the two named ends.
bool describedByPrecisionScale(std::uint16_t uCode) {
    return uCode == kTypeDecimal || uCode == kTypeNumber ||
           (uCode >= kTypePeriodDate && uCode <= kTypePeriodTimestampWithTimeZone);
}

}  // namespace

bool keepResponse(const RequestOptions& opt) {
    return opt.bUseLOB && opt.byLOBSelect != 'I';
}

// The tests run from the longest prefix to the shortest and the first match wins, so a database
// with several features gets the length that covers them all: with fail fast and array support
// both at 1 the answer is 18, not 16. Only the database's features count here; an option the
// request does not want still goes out, as a zero byte.
std::size_t optionsLength(const config& c) {
    if (c.M_uMaxAvailableBytesInResponseRow > kBigRowThreshold)
        return 21;
    if (c.M_uXMLDataTypeAndXQuerySupport >= 1 || c.M_uQNWMFailFastSupport >= 1)
        return 18;
    if (c.M_uArrayDataTypeSupport >= 1)
        return 16;
    if (c.M_uExtendedObjectNamesInParcels >= 2 || c.M_uStructSupport >= 2 ||
        c.M_uTrustedSQLRequestSupport >= 1 || c.M_uStatementIndependenceSupport >= 1)
        return 15;
    if (c.M_uSPDynamicResultSetsSupport >= 1)
        return 11;
    return 10;
}

// Starts from 21 zero bytes, fills in the chosen ones and cuts the result to optionsLength. No
// byte set here is lost by the cut, as the feature test that sets bytes 12, 14, 17 or 20 also
// makes the prefix long enough to hold it.
Bytes composeOptionsParcel(const RequestOptions& opt, const config& c) {
    std::array<std::uint8_t, kMaxOptionsLength> a{};
    a[0] = opt.bUseLOB ? 'M' : 'I';
    a[1] = opt.byRPO;
    // The LOB select defaults to 'I' even in a request without LOBs, so this byte and the next are
    // forced to 0 outside LOB mode.
    a[2] = opt.bUseLOB ? opt.byLOBSelect : 0;
    a[3] = opt.bUseLOB ? opt.byCLOBTranslate : 0;
    a[4] = 'Y';
    a[5] = opt.bWantSIP ? 'Y' : 0;
    a[7] = 0x26;
    a[9] = c.M_uSPDynamicResultSetsSupport >= 1 ? 'Y' : 0;
    a[12] = c.M_uExtendedObjectNamesInParcels >= 2 ? 1 : 0;
    a[14] = c.M_uStatementIndependenceSupport >= 1 && opt.bProcessingBatchRequest ? 'Y' : 0;
    a[17] = c.M_uQNWMFailFastSupport >= 1 && opt.bFailFast ? 'Y' : 0;
    // Needs the same threshold test as optionsLength, which sends the 21st byte only when that
    // test holds.
    a[20] = c.M_uMaxAvailableBytesInResponseRow > kBigRowThreshold && opt.bWantBigRows ? 1 : 0;
    return Bytes(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(optionsLength(c)));
}

Bytes composeStatementInfoParcel(std::span<const bindMetadata> aMetadata, const LogSubject& log) {
    TraceScope trace(log.uLogMask, "composeStatementInfoParcel");
    trace.enter("%v", log.sSubject);
    Bytes body;
    // Room for the longer item of 30 bytes per parameter plus the 6-byte end item: 66 bytes for
    // two parameters.
    body.reserve(aMetadata.size() * 30 + 6);
    for (const bindMetadata& bm : aMetadata) {
        const bool bServerType = bm.m_uServerDataType != 0;
        appendU16(body, bServerType ? kLayoutStructContent : kLayoutLimitedContent);
        appendU16(body, kContentParamValue);
        // The length of what follows within the item, without its own 6 leading bytes: 2 + 8 + 2 +
        // 2 + 2 = 16, and four more 2-byte fields make 24. It must change together with the fields
        // appended below.
        appendU16(body, bServerType ? 24 : 16);
        appendU16(body, bm.m_uNullableDataType);
        appendU64(body, bm.m_uByteCount);
        appendU16(body, bm.m_uPrecision);
        appendU16(body, bm.m_uIntervalDigits);
        appendU16(body, bm.m_uScale);
        if (bServerType) {
            // Three zero fields keep the place before the server type, which thus lands in the
            // last 2 bytes of the 30-byte item.
            appendU16(body, 0);
            appendU16(body, 0);
            appendU16(body, 0);
            appendU16(body, bm.m_uServerDataType);
        }
    }
    appendU16(body, kLayoutEndOfList);
    appendU16(body, kContentParamValue);
    appendU16(body, 0);
    return makeParcel(PCLSTATEMENTINFO, {ByteView(body)});
}

// Writes a parameter count, then one entry a parameter: 2 bytes of type and 8 bytes of description
// in LOB mode, or 2 and 2 otherwise. It fails at the first parameter that does not fit, and no
// partial parcel is returned.
Result<Bytes> composeDataInfoParcel(const ErrorOrigin& origin, bool bUseLOB,
                                    std::span<const bindMetadata> aMetadata,
                                    const LogSubject& log) {
    TraceScope trace(log.uLogMask, "composeDataInfoParcel");
    trace.enter("%v", log.sSubject);
    Bytes body;
    body.reserve(4 + aMetadata.size() * 10);
    if (bUseLOB)
        appendU32(body, static_cast<std::uint32_t>(aMetadata.size()));
    else
        appendU16(body, static_cast<std::uint16_t>(aMetadata.size()));
    for (std::size_t i = 0; i < aMetadata.size(); ++i) {
        const bindMetadata& bm = aMetadata[i];
        appendU16(body, bm.m_uNullableDataType);
        if (describedByPrecisionScale(bm.m_uCookedDataType)) {
            // Precision and scale together fill exactly the space of the byte count they replace,
            // 4 + 4 or 1 + 1 bytes, so the entry size does not depend on the type.
            if (bUseLOB) {
                appendU32(body, bm.m_uPrecision);
                appendU32(body, bm.m_uScale);
            } else {
                body.push_back(bm.m_uPrecision);
                body.push_back(bm.m_uScale);
            }
        } else if (bUseLOB) {
            appendU64(body, bm.m_uByteCount);
        } else {
            // 65,535 still passes; 65,536 would become 0 in the cast below. The message counts
            // parameters from 1.
            if (bm.m_uByteCount > 0xFFFF)
                return fail(makeDriverError(origin, std::nullopt,
                                            "Parameter %v byte count %v does not fit a DataInfo "
                                            "parcel",
                                            i + 1, bm.m_uByteCount));
            appendU16(body, static_cast<std::uint16_t>(bm.m_uByteCount));
        }
    }
    return makeParcel(bUseLOB ? PCLDATAINFOX : PCLDATAINFO, {ByteView(body)});
}

// Must give exactly what writeDataParcelBody writes, since callers size the buffer from it. Eight
// values need 7 / 8 + 1 = 1 indicator byte, nine need 8 / 8 + 1 = 2. An empty row is handled apart
// because size() - 1 would wrap around; it still has one indicator byte.
std::size_t dataParcelBodyLength(std::span<const QuendralValue> aRow) {
    std::size_t uBody = aRow.empty() ? 1 : (aRow.size() - 1) / 8 + 1;
    for (const QuendralValue& v : aRow) {
        const std::uint8_t uWidth = dataTypeInfo(v.m_uCookedDataType).uPrefixWidth;
        if (!v.m_bPresent)
            uBody += uWidth == 0 ? v.m_uByteCount : uWidth;
        else
            uBody += uWidth + v.m_abyValue.size();
    }
    return uBody;
}

// Walks the row once with uAt as the write position, after the indicator bytes. The body must hold
// at least dataParcelBodyLength bytes for the same row.
void writeDataParcelBody(std::span<std::uint8_t> body, std::span<const QuendralValue> aRow) {
    const std::size_t uIndicators = aRow.empty() ? 1 : (aRow.size() - 1) / 8 + 1;
    // The NULL bits are ORed in one by one below, so these bytes have to start at zero.
    std::fill_n(body.begin(), uIndicators, std::uint8_t{0});
    std::size_t uAt = uIndicators;
    for (std::size_t i = 0; i < aRow.size(); ++i) {
        const QuendralValue& v = aRow[i];
        const std::uint8_t uWidth = dataTypeInfo(v.m_uCookedDataType).uPrefixWidth;
        if (!v.m_bPresent) {
            // The tenth value (i = 9) sets bit 0x80 >> 1 = 0x40 of byte 1.
            body[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
            // A NULL still takes up space: the declared byte count of a fixed-width type, or just
            // the prefix, whose zeros read as length 0.
            const std::size_t uNull = uWidth == 0 ? v.m_uByteCount : uWidth;
            std::fill_n(body.begin() + static_cast<std::ptrdiff_t>(uAt), uNull, std::uint8_t{0});
            uAt += uNull;
            continue;
        }
        const auto value = v.m_abyValue.span();
        // The prefix counts the value's bytes without itself, so a 1-byte prefix suits values up
        // to 255 bytes and a 2-byte one up to 65,535. Width 0 writes no prefix and the value
        // follows directly.
        switch (uWidth) {
            case 1:
                body[uAt] = static_cast<std::uint8_t>(value.size());
                break;
            case 2:
                putU16(body, uAt, static_cast<std::uint16_t>(value.size()));
                break;
            case 8:
                putU64(body, uAt, value.size());
                break;
            default:
                break;
        }
        uAt += uWidth;
        std::copy(value.begin(), value.end(), body.begin() + static_cast<std::ptrdiff_t>(uAt));
        uAt += value.size();
    }
}

std::size_t dataParcelLength(bool bUseLOB, std::span<const QuendralValue> aRow) {
    const std::size_t uBody = dataParcelBodyLength(aRow);
    return rowParcelLength(bUseLOB, uBody);
}

// Builds the data parcel alone. In LOB mode the caller adds the end parcel, so the result is
// shorter than dataParcelLength by one short parcel header.
Bytes composeDataParcel(bool bUseLOB, std::span<const QuendralValue> aRow, const LogSubject& log) {
    TraceScope trace(log.uLogMask, "composeDataParcel");
    trace.enter("%v", log.sSubject);
    const std::size_t uBody = dataParcelBodyLength(aRow);
    Bytes parcel(parcelHeaderLengthForBody(uBody) + uBody);
    const std::size_t uHeader =
        putParcelHeader(parcel, bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA, uBody);
    writeDataParcelBody(std::span(parcel).subspan(uHeader), aRow);
    return parcel;
}

// i counts the picked rows, and m_auRows turns it into an index of m_aRows. uLength must be what
// parcelLength gave for the same i, as writeRowParcel works back from it to the body's length.
void TypedRowsSource::writeParcel(std::size_t i, std::size_t uLength, std::uint8_t* p) const {
    const std::vector<QuendralValue>& aRow = m_aRows[m_auRows[i]];
    writeRowParcel(p, uLength, m_bUseLOB,
                   [&](std::span<std::uint8_t> body) { writeDataParcelBody(body, aRow); });
}

Bytes composeResponseParcel(bool bKeepResponse, std::uint32_t uResponseLimit) {
    std::array<std::uint8_t, 4> a{};
    putU32(a, 0, uResponseLimit);
    return makeParcel(bKeepResponse ? PCLBIGKEEPRESP : PCLBIGRESP, {ByteView(a)});
}

namespace {

// The TRACE pair of a data parcel that its source writes.
[[gnu::noinline]] void traceComposedRow(const LogSubject& log) {
    // Uses the name of composeDataParcel, so the trace reads the same whichever way a row is
    // written.
    TraceScope trace(log.uLogMask, "composeDataParcel");
    trace.enter("%v", log.sSubject);
}

Error firstRowTooLong(const ErrorOrigin& origin, std::size_t uBytes, std::uint32_t uRequestLimit) {
    return makeDriverError(origin, std::nullopt,
                           "Row 1 of the batch needs %v bytes, more than a request of %v bytes "
                           "holds",
                           uBytes, uRequestLimit);
}

// The source's data parcels as one block after those of a, written where
// the message is made; held to the budget when bBudget. The rows that go, 0
// for all.
Result<int> placeSourceRows(const ErrorOrigin& origin, const DataParcelSource& source, bool bBudget,
                            std::int64_t nBudget, std::size_t uRowEnd, std::uint32_t uRequestLimit,
                            const LogSubject& log, const std::vector<Bytes>& a,
                            InPlaceParcels& block) {
    // This first pass only measures. The lengths are kept for the writer below, which runs later
    // and needs the same ones.
    const std::size_t uRows = source.rowCount();
    std::vector<std::size_t> auLengths;
    auLengths.reserve(uRows);
    std::size_t uBytes = 0;
    for (std::size_t i = 0; i < uRows; ++i) {
        const std::size_t uRowBytes = source.parcelLength(i);
        if (bBudget && static_cast<std::int64_t>(uRowBytes) > nBudget) {
            // A first row that does not fit has to be an error: a cut after 0 rows would look like
            // the 0 that means all rows went.
            if (i == 0)
                return fail(firstRowTooLong(origin, uRowBytes - uRowEnd, uRequestLimit));
            break;
        }
        nBudget -= static_cast<std::int64_t>(uRowBytes);
        uBytes += uRowBytes;
        auLengths.push_back(uRowBytes);
    }
    // Taken before auLengths is moved into the writer. With 3 of 5 rows fitting it is 3; with all
    // 5 it is 0.
    const int nPacked = auLengths.size() == uRows ? 0 : static_cast<int>(auLengths.size());
    // The block's place is the number of parcels so far, so the rows must be placed before the
    // response parcel is appended.
    block.uAt = a.size();
    block.uBytes = uBytes;
    // Each row's data parcel is composed there, straight from its source.
    block.fnWrite = [&source, log, auLengths = std::move(auLengths)](std::uint8_t* p) {
        // The source is held by reference and must still be alive when the writer runs; the
        // lengths and the log subject belong to the writer itself.
        const bool bTrace = hasTraceLog(log.uLogMask);
        for (std::size_t i = 0; i < auLengths.size(); ++i) {
            if (bTrace) [[unlikely]]
                traceComposedRow(log);
            source.writeParcel(i, auLengths[i], p);
            p += auLengths[i];
        }
    };
    return nPacked;
}

}  // namespace

// Any other partition, an empty one included, counts as an application session.
SessionKind sessionKindOf(std::string_view sPartition) {
    if (equalFoldASCII(sPartition, "BULKFILL"))
        return SessionKind::BulkLoad;
    if (equalFoldASCII(sPartition, "EXPORT"))
        return SessionKind::BulkExport;
    return SessionKind::Application;
}

// The order of the appends is the order in the message: text, bind description, rows, response
// size. Any failure gives up the whole list.
Result<StartParcels> composeStartParcels(const ErrorOrigin& origin, const StartRequest& req,
                                         const config& c) {
    StartParcels out;
    auto& a = out.aParcels;
    const bool bUseLOB = req.options.bUseLOB;
    // A source takes precedence: when one is set, aRows is neither counted nor sent.
    const std::size_t uRows = req.pSource ? req.pSource->rowCount() : req.aRows.size();
    // Room for the parcels of a request without rows: its text (and its
    // options) and the response parcel.
    a.reserve(3);
    const ByteView text(reinterpret_cast<const std::uint8_t*>(req.sNativeSQL.data()),
                        req.sNativeSQL.size());
    // A bulk-load session matches neither branch and so sends no request text.
    if (req.kind == SessionKind::BulkExport) {
        a.push_back(makeParcel(PCLREQUEST, {text}));
    } else if (req.kind == SessionKind::Application) {
        const Bytes options = composeOptionsParcel(req.options, c);
        a.push_back(makeParcel(PCLOPTIONS, {ByteView(options)}));
        a.push_back(makeParcel(PCLINDICREQ, {text}));
    }
    if (uRows > 0) {
        if (req.kind != SessionKind::BulkLoad) {
            if (req.bSendSIP) {
                a.push_back(composeStatementInfoParcel(req.aMetadata, req.log));
                a.push_back(makeParcel(PCLSTATEMENTINFOEND, {}));
            } else {
                auto info = composeDataInfoParcel(origin, bUseLOB, req.aMetadata, req.log);
                if (!info)
                    return fail(info.error());
                a.push_back(std::move(*info));
            }
        }
        // Only a bulk-load batch is held to the request budget, less the
        // PCLRESP parcel that ends it. A row's share is its data parcel and,
        // in LOB mode, the empty parcel that ends it.
        const bool bBudget = req.bBatch && req.kind == SessionKind::BulkLoad;
        // Signed, so that a limit below 6 gives a negative budget that refuses the first row
        // instead of wrapping to a huge one. With a limit of 1,000 the budget is 994: two rows of
        // 400 bytes leave 194, a third does not fit, and nRowsPacked becomes 2.
        std::int64_t nBudget = static_cast<std::int64_t>(req.uRequestLimit) - 6;
        const std::size_t uRowEnd = bUseLOB ? kShortParcelHeaderLength : 0;
        if (req.pSource) {
            auto packed = placeSourceRows(origin, *req.pSource, bBudget, nBudget, uRowEnd,
                                          req.uRequestLimit, req.log, a, out.sourceRows);
            if (!packed)
                return fail(packed.error());
            out.nRowsPacked = *packed;
        }
        for (std::size_t i = 0; req.pSource == nullptr && i < req.aRows.size(); ++i) {
            Bytes data = composeDataParcel(bUseLOB, req.aRows[i], req.log);
            if (bBudget) {
                // The end parcel is counted before it is made, so a row is taken only when both
                // its parcels fit.
                const auto nRowBytes = static_cast<std::int64_t>(data.size() + uRowEnd);
                if (nRowBytes > nBudget) {
                    if (i == 0)
                        return fail(firstRowTooLong(origin, data.size(), req.uRequestLimit));
                    // Rows 0 to i - 1 are already in the list, so i is their number; it is at
                    // least 1 here because i = 0 has failed above.
                    out.nRowsPacked = static_cast<int>(i);
                    break;
                }
                nBudget -= nRowBytes;
            }
            a.push_back(std::move(data));
            if (bUseLOB)
                a.push_back(makeParcel(PCLENDMULTIPARTINDICDATA, {}));
        }
    }
    // The response size closes the message in each kind of session. A bulk load asks for a fixed
    // 2-byte size and ignores uResponseLimit.
    if (req.kind == SessionKind::BulkLoad) {
        std::array<std::uint8_t, 2> size{};
        putU16(size, 0, kBulkLoadResponseSize);
        a.push_back(makeParcel(PCLRESP, {ByteView(size)}));
    } else {
        a.push_back(composeResponseParcel(keepResponse(req.options), req.uResponseLimit));
    }
    return out;
}

}  // namespace quendralsql
