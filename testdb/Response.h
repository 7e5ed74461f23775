// The response of a Start request: the parcels of its statement results, the records of a
// large result encoded only as they are sent, and the spool that hands the response out in
// chunks that fit the client's response limit, shaped by the misbehaviour rules.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testdb/Engine.h"
#include "testdb/Settings.h"
#include "testdb/Types.h"
#include "testdb/Wire.h"

namespace testdb {

Bytes failureParcel(std::uint16_t uFlavor, std::uint16_t uStatement, std::uint16_t uCode,
                    const std::string& sMessage);
Bytes successParcel(std::uint32_t uStatement, std::uint64_t uCount, std::uint16_t uWarningCode,
                    std::uint16_t uFieldCount, std::uint16_t uActivity,
                    const std::string& sWarning);

// StatementInfo item content types: parameter markers, result columns, a procedure's
// parameters.
inline constexpr std::uint16_t kContentParameterMarker = 1;
inline constexpr std::uint16_t kContentResultColumn = 2;
inline constexpr std::uint16_t kContentProcedureParameter = 5;

// StatementInfo in the full layout: one item per column, of content type uContent (2
// result columns, 1 parameter markers, 5 a procedure's parameters), then the end item.
Bytes statementInfoParcel(const std::vector<ResultColumn>& aColumns,
                          std::uint16_t uContent = kContentResultColumn);
// A prepared statement's StatementInfo: its parameter markers (content type 1, none when
// empty), then its result columns (content type 2).
Bytes statementInfoParcel(const std::vector<ResultColumn>& aMarkers,
                          const std::vector<ResultColumn>& aColumns);

// The same parcel in the long form (flavor | 0x8000, zero, u32 length).
Bytes longFormParcel(ByteView parcel);

// Bytes of the locators this server hands out for LOB values.
inline constexpr std::uint64_t kLocatorBytes = 12;

// How the rows of a result are framed.
struct RecordOptions {
    // A record whose body is longer goes as MULTIPARTRECORD parcels of at most this many body
    // bytes, closed by ENDMULTIPARTRECORD; 0 keeps every record in one parcel.
    std::uint64_t m_uMultipartBytes = 0;
    // Set: BLOB and CLOB columns are sent as locators made by this function (the value and
    // whether it is character data in, the locator bytes out).
    std::function<Bytes(const SqlValue&, bool)> m_locator;
};

// The record parcels of one row: RECORD, or a MULTIPARTRECORD chain. A value that cannot be
// encoded gives the database error instead.
std::expected<std::vector<Bytes>, ValueError> recordParcels(
    const std::vector<ResultColumn>& aColumns, const std::vector<SqlValue>& row,
    const RecordOptions& options);

struct ResponseOptions {
    // "datainfo", "statementinfo", "prepinfo" or "prepinfo_datainfo"
    std::string m_sMetadata = "datainfo";
    bool m_bWide = false;  // the request is in LOB mode: DataInfoX / PrepInfoX
    bool m_bResultSetParcel = false;
    RecordOptions m_record;
    std::vector<Rule> m_aRules;  // statement rules that matched the request
};

// Where a response's parcels come from: the parcels built when the request ran, then the
// rows of its last result read from the database one by one, then the parcels after them.
struct ResponseParts {
    std::vector<Bytes> m_aHead;
    std::shared_ptr<RowCursor> m_pCursor;
    std::vector<ResultColumn> m_aCursorColumns;
    std::uint32_t m_uCursorStatement = 0;
    std::vector<Bytes> m_aTail;
};

// The metadata of statement uStmt's result columns as the options and the statement's rules
// ask for it: a RESULTSET parcel in front when asked for, then DataInfo, StatementInfo or
// PrepInfo. StatementInfo also describes the markers (a prepared statement's parameters).
// aParameters: a CALL's procedure parameters, which StatementInfo (as items of content type
// 5) and PrepInfo describe in place of the columns, IN parameters included.
void appendResultMetadata(const std::vector<ResultColumn>& aColumns, std::uint32_t uStmt,
                          const ResponseOptions& options, std::vector<Bytes>& out,
                          const std::vector<ResultColumn>& aMarkers = {},
                          const std::vector<ResultColumn>& aParameters = {});

// The first rule of one of the actions that applies to statement uStatement (1-based; a
// rule's statement 0 applies to every statement).
const Rule* statementRule(const std::vector<Rule>& aRules, std::uint32_t uStatement,
                          std::initializer_list<Rule::Action> actions);

ResponseParts buildResponse(std::vector<StatementResult> aResults,
                            const std::vector<Engine::RowFailure>& aFailedRows,
                            const ResponseOptions& options);

// How the chunks of a response are cut, from the rules of its request.
struct ReplyShape {
    std::uint64_t m_uParcelsPerMessage = 0;  // 0: as many as fit the limit
    std::set<std::uint64_t> m_setCutAfter;   // a message ends after these parcels (1-based)
    bool m_bLongForm = false;                // every parcel in the long form
    // Record parcels (1-based over the response) sent with another flavor, as a reply
    // damaged on its way would bring them.
    std::map<std::uint64_t, std::uint16_t> m_mapRecordFlavor;
};

// The response held for one request number until it has been sent completely (or, when kept,
// until it is cancelled). A response that a FAILURE or ERROR parcel ended is not held once
// that parcel went out, kept or not: the failure ended the request.
class Spool {
public:
    Spool(ResponseParts parts, RecordOptions record, ReplyShape shape, bool bKeep);

    // The next chunk: the parcels that fit uLimit body bytes (at least one) within the shape.
    Bytes nextChunk(std::uint32_t uLimit);
    // Every parcel has been sent.
    bool complete();
    bool keep() const { return m_bKeep; }
    // A FAILURE or ERROR parcel of the response has been sent.
    bool failed() const { return m_bFailed; }
    // The request's own COMMIT or ET ended its transaction: an Abort finds nothing of it
    // left to stop while the rest of its response is sent.
    void markSettled() { m_bSettled = true; }
    bool settled() const { return m_bSettled; }
    // The transaction the request left open, as the session's count of ended transactions
    // stood when the request ended: once that count moves on, the transaction has ended
    // (a later COMMIT or ROLLBACK) and nothing of the request is left to stop either.
    void noteOpenTransaction(std::uint64_t uEndedBefore) { m_optEndedBefore = uEndedBefore; }
    bool transactionEndedSince(std::uint64_t uEndedNow) const {
        return m_optEndedBefore && uEndedNow != *m_optEndedBefore;
    }

private:
    // Makes sure a parcel is ready when any remains; false when the response is exhausted.
    bool fill();

    std::deque<Bytes> m_aReady;
    std::shared_ptr<RowCursor> m_pCursor;
    std::vector<ResultColumn> m_aCursorColumns;
    std::uint32_t m_uCursorStatement = 0;
    std::vector<Bytes> m_aTail;
    RecordOptions m_record;
    ReplyShape m_shape;
    bool m_bKeep;
    bool m_bFailed = false;
    bool m_bSettled = false;
    std::optional<std::uint64_t> m_optEndedBefore;
    std::uint64_t m_uSent = 0;
    std::uint64_t m_uRecordsSent = 0;
};

}  // namespace testdb
