// The parcels of a request: options, bind description, data, response size.
//
// A Start message carries, in order:
//   PCLOPTIONS (85)        the options body below
//   PCLINDICREQ (69)       the request text
//   the bind description   PCLSTATEMENTINFO (169) + empty PCLSTATEMENTINFOEND
//                          (170) when statement information is sent, else
//                          PCLDATAINFO (71), or PCLDATAINFOX (146) in LOB mode
//   one data parcel a row  PCLINDICDATA (68), or PCLMULTIPARTINDICDATA (142)
//                          followed by an empty PCLENDMULTIPARTINDICDATA (143)
//                          in LOB mode
//   the response size      PCLBIGRESP (153), or PCLBIGKEEPRESP (154) when the
//                          database is to keep the response for its LOBs
//
// Options body (only a prefix of the 21 bytes is sent, see optionsLength):
//    0 'M' in LOB mode, else 'I'      1 response mode     2 LOB select (LOB mode)
//    3 CLOB translate (LOB mode)      4 'Y'               5 'Y' statement info wanted
//    6 0x00   7 0x26   8 0            9 'Y' dynamic result sets
//   12 1 extended object names       14 'Y' statement independence in a batch
//   17 'Y' fail fast                 20 1 big response rows
//
// Data parcel of a row of n values: ((n - 1) div 8) + 1 indicator bytes (bit
// 0x80 >> (i mod 8) of byte i / 8 set: value i is NULL), then each value: a
// length prefix of the type's width (none, 1, 2 or 8 bytes) and its bytes; a
// NULL of a fixed-width type is that many zero bytes, a NULL of a prefixed
// type a zero length.
//
// All numbers big-endian. Pure functions over byte views.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quendralsql/ErrorUtil.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralRowsBind.h"
#include "quendralsql/QuendralValue.h"
#include "quendralsql/WireProtocol.h"

namespace quendralsql {

struct config;

// The response size a bulk-load session asks for in its PCLRESP parcel.
inline constexpr std::uint16_t kBulkLoadResponseSize = 0xFE50;

// The largest response row that fits a record parcel of the short form
// (whose 2-byte length counts to 65,535) with room to spare for the parcel
// header and the row's indicator bytes: 65,280 bytes. A database whose rows
// may be larger is asked for big rows (options byte 20).
inline constexpr std::uint32_t kBigRowThreshold = 0xFF00;

// The request's choices that shape the options body.
struct RequestOptions {
    bool bUseLOB = false;
    std::uint8_t byRPO = 'B';  // response mode
    std::uint8_t byLOBSelect = 'I';
    std::uint8_t byCLOBTranslate = 0;
    bool bWantSIP = false;
    bool bProcessingBatchRequest = false;
    bool bFailFast = false;
    bool bWantBigRows = false;
};

// Whether the database is to keep the response for later reads of its LOBs:
// LOB mode with a LOB select other than 'I' (inline).
bool keepResponse(const RequestOptions& opt);

// 21, 18, 16, 15, 11 or 10: the bytes of the options body the database's
// features call for.
std::size_t optionsLength(const config& c);
// The options body (without its parcel header).
Bytes composeOptionsParcel(const RequestOptions& opt, const config& c);

// The bind description as StatementInfo items: one 22-byte item a parameter
// (30 bytes with a server data type), then the end-of-list item. A whole
// parcel. Each composer writes its TRACE pair about log's subject.
Bytes composeStatementInfoParcel(std::span<const bindMetadata> aMetadata,
                                 const LogSubject& log = {});

// The bind description as a PCLDATAINFO parcel, or PCLDATAINFOX in LOB mode.
// DataInfo holds a byte count in 16 bits: a parameter whose byte count does
// not fit is refused (the database would be told a wrong length).
Result<Bytes> composeDataInfoParcel(const ErrorOrigin& origin, bool bUseLOB,
                                    std::span<const bindMetadata> aMetadata,
                                    const LogSubject& log = {});

// One row's data parcel: PCLINDICDATA, or PCLMULTIPARTINDICDATA in LOB mode.
Bytes composeDataParcel(bool bUseLOB, std::span<const QuendralValue> aRow,
                        const LogSubject& log = {});
// The bytes of the body alone, and the body written at the start of `body`.
std::size_t dataParcelBodyLength(std::span<const QuendralValue> aRow);
void writeDataParcelBody(std::span<std::uint8_t> body, std::span<const QuendralValue> aRow);
// The bytes the row takes in a request without building it: its data parcel
// (header included) and, in LOB mode, the end parcel that follows it.
std::size_t dataParcelLength(bool bUseLOB, std::span<const QuendralValue> aRow);

// Rows whose data parcels their owner writes itself, without typed values.
class DataParcelSource {
public:
    virtual ~DataParcelSource() = default;
    virtual std::size_t rowCount() const = 0;
    // What dataParcelLength gives for row i.
    virtual std::size_t parcelLength(std::size_t i) const = 0;
    // Writes row i's data parcel and, in LOB mode, the end parcel after it:
    // the uLength bytes parcelLength gave, from p on.
    virtual void writeParcel(std::size_t i, std::size_t uLength, std::uint8_t* p) const = 0;
};

// The bytes a row whose data parcel's body holds uBody bytes takes in a
// request: the parcel and, in LOB mode, the end parcel after it.
constexpr std::size_t rowParcelLength(bool bUseLOB, std::size_t uBody) {
    return parcelHeaderLengthForBody(uBody) + uBody + (bUseLOB ? kShortParcelHeaderLength : 0);
}

// Writes a row's data parcel, its body written by fnBody, and in LOB mode
// the end parcel after it: the uLength bytes from p on that rowParcelLength
// gave for the row.
template <class Body>
void writeRowParcel(std::uint8_t* p, std::size_t uLength, bool bUseLOB, Body&& fnBody) {
    const std::span<std::uint8_t> parcel(p, uLength);
    const std::size_t uBody =
        parcelBodyLengthForLength(uLength - (bUseLOB ? kShortParcelHeaderLength : 0));
    const std::size_t uHeader =
        putParcelHeader(parcel, bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA, uBody);
    fnBody(parcel.subspan(uHeader, uBody));
    if (bUseLOB)
        putParcelHeader(parcel.subspan(uHeader + uBody), PCLENDMULTIPARTINDICDATA, 0);
}

// Rows of typed values, picked by their indexes: what composeDataParcel
// writes for each.
class TypedRowsSource : public DataParcelSource {
public:
    TypedRowsSource(std::span<const std::vector<QuendralValue>> aRows,
                    std::span<const std::uint32_t> auRows, bool bUseLOB)
        : m_aRows(aRows), m_auRows(auRows), m_bUseLOB(bUseLOB) {}
    std::size_t rowCount() const override { return m_auRows.size(); }
    std::size_t parcelLength(std::size_t i) const override {
        return dataParcelLength(m_bUseLOB, m_aRows[m_auRows[i]]);
    }
    void writeParcel(std::size_t i, std::size_t uLength, std::uint8_t* p) const override;

private:
    std::span<const std::vector<QuendralValue>> m_aRows;
    std::span<const std::uint32_t> m_auRows;
    bool m_bUseLOB;
};

// The response-size parcel: PCLBIGRESP, or PCLBIGKEEPRESP when kept.
Bytes composeResponseParcel(bool bKeepResponse, std::uint32_t uResponseLimit);

// ---- the Start request --------------------------------------------------------------

// A bulk-load session sends only data and PCLRESP; a bulk-export session its
// text as a plain PCLREQUEST and no options.
enum class SessionKind { Application, BulkLoad, BulkExport };
// From the partition parameter: "BULKFILL" and "EXPORT", in any case.
SessionKind sessionKindOf(std::string_view sPartition);

struct StartRequest {
    SessionKind kind = SessionKind::Application;
    std::string_view sNativeSQL;
    RequestOptions options;
    bool bSendSIP = false;  // describe the bind values with statement information
    std::uint32_t uResponseLimit = 0;
    std::uint32_t uRequestLimit = 0;  // the budget of a bulk-load batch
    std::span<const bindMetadata> aMetadata;
    // One row, or the rows of a batch; none for a request without bind values.
    std::span<const std::vector<QuendralValue>> aRows;
    // In place of aRows: rows written straight into the request, their data
    // parcels one block of the result.
    const DataParcelSource* pSource = nullptr;
    bool bBatch = false;
    LogSubject log;  // the composers' TRACE lines, about the rows object
};

struct StartParcels {
    std::vector<Bytes> aParcels;
    // The data parcels of req.pSource, one block among aParcels written
    // straight into the message (makeMessage with it) while the source
    // lives; none (uBytes 0) without a source.
    InPlaceParcels sourceRows;
    // A bulk-load batch cut by the budget: the rows that went out; 0: all.
    int nRowsPacked = 0;
};

// The parcels of a Start message in their order. A bulk-load batch whose
// first row alone does not fit the budget is refused (it could never be sent).
Result<StartParcels> composeStartParcels(const ErrorOrigin& origin, const StartRequest& req,
                                         const config& c);

}  // namespace quendralsql
