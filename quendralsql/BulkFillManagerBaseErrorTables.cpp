/*
 * Reads the two error tables of a bulk load, turns their rows into error texts, and runs the DDL
 * that drops those tables. The free functions only build SQL and message text; the job's methods
 * run the queries and hand the finished texts to storeRowErrors. Table 1 is read on m_quenCon and
 * limited to row numbers from a given first one, while table 2 is read whole on m_controlSession,
 * which also runs the drops. DDL passes through executeCreateOrDrop, which accepts a table that
 * does not exist, and execRetrying, which repeats a statement after a retryable error. Both
 * sessions must be set before these methods are called.
 */
#include "quendralsql/BulkFillManagerBaseErrorTables.h"

#include <algorithm>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkFillManagerBaseLoading.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/UtilFormat.h"
#include "quendralsql/Version.h"

namespace quendralsql {

namespace {

// Every data record ends with its four-byte row number, so the last four bytes are cut out.
// Positions count from 1: in a parcel of 20 bytes the piece starts at 20 - 3 = 17 and covers bytes
// 17 to 20.
constexpr std::string_view kRowNumberOfDataParcel =
    "CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4))";

// The name goes into the SQL as it is, so it must already be quoted and qualified, as
// bulkFillTableNames makes it.
std::string lockingForAccess(std::string_view sTable) {
    return "{fn quendral_values_off}LOCKING " + std::string(sTable) + " FOR ACCESS";
}

}  // namespace

// Row 258 becomes '00000102'xb. The fixed eight digits, highest byte first, make a byte-wise
// comparison with the record's last four bytes follow the numeric order; this holds for row
// numbers that fit in 32 bits.
std::string rowNumberConstant(std::uint64_t uRowNumber) {
    return formatText("'%08x'xb", uRowNumber);
}

// Records with a lower row number than the given one are left out, so rejected rows from before it
// do not add to the count.
std::string errorTable1CountQuery(std::string_view sTableNameErr1, std::uint64_t uFirstRowNumber) {
    return lockingForAccess(sTableNameErr1) + " SELECT CAST(COUNT(*) AS BIGINT) FROM " +
           std::string(sTableNameErr1) + " WHERE " + std::string(kRowNumberOfDataParcel) +
           " >= " + rowNumberConstant(uFirstRowNumber);
}

// selectBulkFillErrorTable1Rows reads the columns by position: the code at 0, the field name at 1
// and the row number at 2. A change of their order here has to be made there too.
std::string errorTable1SelectQuery(std::string_view sTableNameErr1, std::uint64_t uFirstRowNumber) {
    return lockingForAccess(sTableNameErr1) + " SELECT ErrorCode, ErrorFieldName, " +
           std::string(kRowNumberOfDataParcel) + " AS RowNumber FROM " +
           std::string(sTableNameErr1) +
           " WHERE RowNumber >= " + rowNumberConstant(uFirstRowNumber) + " ORDER BY RowNumber";
}

std::string errorTable2CountQuery(std::string_view sTableNameErr2) {
    return lockingForAccess(sTableNameErr2) + " SELECT CAST(COUNT(*) AS BIGINT) FROM " +
           std::string(sTableNameErr2);
}

// The column list is not fixed here, so errorTable2RowDump depends on the column names that come
// back with the result.
std::string errorTable2SelectQuery(std::string_view sTableNameErr2) {
    return lockingForAccess(sTableNameErr2) + " SELECT * FROM " + std::string(sTableNameErr2);
}

std::string dropTableText(std::string_view sTableName) {
    return "DROP TABLE " + std::string(sTableName);
}

// Field names in the load carry "F_" in front of the column name, so the first two characters are
// dropped: "F_a" for table "d"."t" gives "d"."t"."a". The min keeps substr from throwing on a name
// shorter than two characters, and a null field name gives an empty quoted name.
std::string errorTable1Place(std::string_view sTableName,
                             const std::optional<std::string>& sErrorFieldName) {
    std::string_view sField;
    if (sErrorFieldName)
        sField = std::string_view(*sErrorFieldName)
                     .substr(std::min<std::size_t>(2, sErrorFieldName->size()));
    return std::string(sTableName) + "." + doubleQuote(sField);
}

// Reverses rowNumberConstant: the bytes 00 00 01 02 give 258. Each byte is widened to 32 unsigned
// bits before the shift, because a plain byte would be promoted to int and a high first byte would
// reach its sign bit. Any length other than four gives no number.
std::optional<std::uint32_t> rowNumberOfBytes(std::span<const std::uint8_t> aby) {
    if (aby.size() != 4)
        return std::nullopt;
    return (std::uint32_t{aby[0]} << 24) | (std::uint32_t{aby[1]} << 16) |
           (std::uint32_t{aby[2]} << 8) | std::uint32_t{aby[3]};
}

// With 10 rows to send and 8 sent, the batch text says that 2 of 10 batched rows failed. For a
// single row the counts and the position are not used.
std::string errorTable1Message(bool bBatch, std::uint64_t uRowsToSend, std::uint64_t uRowsSent,
                               std::int64_t nPosition, std::int64_t nErrorCode,
                               std::string_view sPlace) {
    if (!bBatch)
        return formatText(
            "BulkFill failed to insert row because of Quendral Database error %v in %v", nErrorCode,
            sPlace);
    return formatText(
        "BulkFill failed to insert %v of %v batched rows. Batched row %v failed to insert because "
        "of Quendral Database error %v in %v",
        signedDifferenceText(uRowsToSend, uRowsSent), uRowsToSend, nPosition, nErrorCode, sPlace);
}

// Text columns are written as name=value and byte columns as a length line followed by a hex dump.
// A row with a = 1, three bytes in b and c = 2 gives a newline, a=1, a newline, the length line of
// b, its dump, and then c=2 with no newline added before it.
std::string errorTable2RowDump(std::span<const std::string> aColumns,
                               std::span<const platform::sql::Value> aRow) {
    std::string s;
    bool bAfterBytes = false;
    for (std::size_t i = 0; i < aRow.size(); ++i) {
        // The values drive the loop, so a value without a matching column name is still shown,
        // under an empty name.
        const std::string sName = i < aColumns.size() ? aColumns[i] : std::string();
        if (!bAfterBytes)
            s += '\n';
        if (const platform::sql::Bytes* pBytes = aRow[i].get<platform::sql::Bytes>()) {
            // n is the full length and m the part that is dumped; the text names both, so a reader
            // can tell that a value was cut.
            const std::size_t n = pBytes->size();
            const std::size_t m = std::min(n, kErrorTable2ShowLimit);
            s += sName + formatText(": byte array length=%v bytes, dump length=%v bytes\n", n, m);
            s += hexDump(pBytes->span().first(m));
            bAfterBytes = true;
            continue;
        }
        bAfterBytes = false;
        const std::string sText = platform::sql::toText(aRow[i]);
        s += sName + "=" + sText.substr(0, kErrorTable2ShowLimit);
        // A null is never reported as cut, since the length of its text says nothing about a
        // stored value.
        if (!aRow[i].isNull() && sText.size() > kErrorTable2ShowLimit)
            s += formatText(" (only showing string length %v of %v)", kErrorTable2ShowLimit,
                            sText.size());
    }
    return s;
}

}  // namespace quendralsql

namespace quendralsql {

namespace {

// An empty result, or an empty first row, gives no value, which the callers report through
// missingCount instead of taking it for a count of zero.
std::optional<std::int64_t> firstCount(const bulkQueryResult& result) {
    if (result.aaRows.empty() || result.aaRows.front().empty())
        return std::nullopt;
    return platform::sql::asInt64Bits(result.aaRows.front().front());
}

Error missingCount(const quendralConnection& con, std::string_view sTable) {
    return con.makeDriverError(std::nullopt, "BulkFill error table %v returned no row count",
                               sTable);
}

}  // namespace

// Polls until the count equals the expected one exactly; a higher count keeps it waiting just as a
// lower one does. As nActual starts at 0, an expected count of 0 succeeds without a query. With
// m_uErrorQueryCount at 3, at most three queries run with two pauses between them, and the fourth
// pass fails with the last count seen.
Status bulkFillManagerBase::verifyBulkFillErrorTable1RowCount(std::int64_t nExpectedRowCount,
                                                              std::uint64_t uFirstRowNumber) {
    const std::string sQuery = errorTable1CountQuery(m_sTableNameErr1, uFirstRowNumber);
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.verifyBulkFillErrorTable1RowCount m_uErrorQueryCount=%v "
               "m_uErrorQueryInterval=%v uExpectedRowCount=%v uFirstRowNumber=%v sQuery=%v",
               m_request.uErrorQueryCount, m_request.uErrorQueryInterval, nExpectedRowCount,
               uFirstRowNumber, sQuery);
    quendralConnection& con = *m_quenCon;
    std::int64_t nActual = 0;
    for (std::uint64_t uAttempt = 1; nActual != nExpectedRowCount; ++uAttempt) {
        if (uAttempt > m_request.uErrorQueryCount)
            return fail(con.makeDriverErrorCode(std::nullopt, kErrBulkFillErrorTable1Count,
                                                kMsgErrorTable1Count, nExpectedRowCount, nActual,
                                                m_sTableNameErr1));
        // The first query runs at once and only later ones wait. A pause that fails ends the
        // polling with its own status.
        if (uAttempt > 1)
            if (auto st = pause(std::chrono::milliseconds(m_request.uErrorQueryInterval)); !st)
                return st;
        QSQL_DEBUG(m_appCon,
                   "BulkFillManager.verifyBulkFillErrorTable1RowCount m_sTableNameErr1=%v "
                   "uAttempt=%v",
                   m_sTableNameErr1, uAttempt);
        auto result = query(con, sQuery);
        if (!result)
            return fail(result.error());
        const auto nCount = firstCount(*result);
        if (!nCount)
            return fail(missingCount(con, m_sTableNameErr1));
        nActual = *nCount;
    }
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.verifyBulkFillErrorTable1RowCount m_sTableNameErr1=%v "
               "uExpectedRowCount=%v uActualRowCount=%v",
               m_sTableNameErr1, nExpectedRowCount, nActual);
    return ok();
}

Status bulkFillManagerBase::selectBulkFillErrorTable1Rows(std::uint64_t uRowsToSend,
                                                          std::uint64_t uRowsSent,
                                                          std::uint64_t uFirstRowNumber) {
    const std::string sQuery = errorTable1SelectQuery(m_sTableNameErr1, uFirstRowNumber);
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.selectBulkFillErrorTable1Rows m_sTableNameErr1=%v "
               "m_bBatchInsert=%v numRowsToSend=%v numRowsSent=%v uFirstRowNumber=%v sQuery=%v",
               m_sTableNameErr1, m_bBatchInsert, uRowsToSend, uRowsSent, uFirstRowNumber, sQuery);
    quendralConnection& con = *m_quenCon;
    auto result = query(con, sQuery);
    if (!result)
        return fail(result.error());
    std::vector<std::string> asErrors;
    for (const auto& aRow : result->aaRows) {
        // A row that is too short, or a cell that yields no integer, gives code 0, so the row is
        // still reported.
        const std::int64_t nCode =
            aRow.size() > 0 ? platform::sql::asInt64Bits(aRow[0]).value_or(0) : 0;
        std::optional<std::string> sField;
        if (aRow.size() > 1)
            if (const std::string* ps = aRow[1].get<std::string>())
                sField = *ps;
        std::optional<std::uint32_t> uRowNumber;
        if (aRow.size() > 2)
            if (const platform::sql::Bytes* pBytes = aRow[2].get<platform::sql::Bytes>())
                uRowNumber = rowNumberOfBytes(pBytes->span());
        // The position counts from 1 within the batch: row number 2003 with a first number of 2001
        // gives 3. The subtraction is signed because a row number that could not be read counts as
        // 0 and would otherwise wrap around.
        const std::int64_t nPosition = static_cast<std::int64_t>(uRowNumber.value_or(0)) -
                                       static_cast<std::int64_t>(uFirstRowNumber) + 1;
        const std::string sMessage =
            errorTable1Message(m_bBatchInsert, uRowsToSend, uRowsSent, nPosition, nCode,
                               errorTable1Place(m_sTableName, sField));
        // The code is narrowed to 16 bits for the bracketed part only; the message built above
        // keeps it in full.
        asErrors.push_back(
            formatError(std::nullopt, "[Version %v] [Session %v] [Quendral Database] [Error %v] %v",
                        G_sVersionNumber.get(), con.m_uSessionNumber,
                        static_cast<std::uint16_t>(nCode), sMessage)
                .text());
    }
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.selectBulkFillErrorTable1Rows m_sTableNameErr1=%v "
               "asErrors[:%v]=%v",
               m_sTableNameErr1, asErrors.size(), listText(asErrors));
    // The list is moved away here, so the trace that prints it has to come first.
    storeRowErrors(std::move(asErrors));
    return ok();
}

Status bulkFillManagerBase::selectBulkFillErrorTable2() {
    TraceScope trace(m_appCon.logMask(), "BulkFillManager.selectBulkFillErrorTable2");
    trace.enter("m_sTableNameErr2=%v", m_sTableNameErr2);
    quendralConnection& control = *m_controlSession;
    const std::string sCountQuery = errorTable2CountQuery(m_sTableNameErr2);
    QSQL_TRACE(m_appCon, "> enter BulkFillManager.getBulkFillErrorTable2RowCount sQuery=%v",
               sCountQuery);
    auto counted = query(control, sCountQuery);
    if (!counted)
        return fail(counted.error());
    const auto nCount = firstCount(*counted);
    if (!nCount)
        return fail(missingCount(control, m_sTableNameErr2));
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.getBulkFillErrorTable2RowCount m_sTableNameErr2=%v "
               "rowCount=%v",
               m_sTableNameErr2, *nCount);
    // With no rows in the table, the second query and storeRowErrors are both skipped.
    if (*nCount == 0)
        return ok();
    const std::string sQuery = errorTable2SelectQuery(m_sTableNameErr2);
    QSQL_TRACE(m_appCon,
               "> enter BulkFillManager.selectBulkFillErrorTable2Rows m_sTableNameErr2=%v "
               "rowCount=%v sQuery=%v",
               m_sTableNameErr2, *nCount, sQuery);
    auto rows = query(control, sQuery);
    if (!rows)
        return fail(rows.error());
    std::vector<std::string> asErrors;
    std::int64_t nRow = 0;
    // Each text names the row's place, counted from 1, and the total from the count query, not the
    // number of rows fetched here.
    for (const auto& aRow : rows->aaRows)
        asErrors.push_back(control
                               .makeDriverErrorCode(std::nullopt, kErrBulkFillUniqueViolation,
                                                    kMsgUniqueViolation, *nCount, m_sTableNameErr2,
                                                    ++nRow,
                                                    errorTable2RowDump(rows->asColumns, aRow))
                               .text());
    QSQL_TRACE(m_appCon,
               "< leave BulkFillManager.selectBulkFillErrorTable2Rows m_sTableNameErr2=%v "
               "asErrors[:%v]=%v",
               m_sTableNameErr2, asErrors.size(), listText(asErrors));
    storeRowErrors(std::move(asErrors));
    return ok();
}

// A failed first drop returns at once and leaves the second table alone. A table that is already
// gone does not count as a failure, so the call can be repeated.
Status bulkFillManagerBase::dropBulkFillErrorTables() {
    if (auto st = executeCreateOrDrop(*m_controlSession, dropTableText(m_sTableNameErr1)); !st)
        return st;
    return executeCreateOrDrop(*m_controlSession, dropTableText(m_sTableNameErr2));
}

// Error 3807, no such table, is turned into success for any statement passed in, and the trace
// line notes it. This relies on execRetrying handing back a 3807 without another error chained in
// front of it.
Status bulkFillManagerBase::executeCreateOrDrop(quendralConnection& con, const std::string& sDDL) {
    QSQL_TRACE(m_appCon, "> enter BulkFillManager.executeCreateOrDrop ddl=%v", sDDL);
    MaybeError err = errorOf(execRetrying(con, sDDL, "retryExecuteCreateOrDrop"));
    std::string sIgnored;
    if (err && getErrorCode(*err) == kDbErrNoSuchTable) {
        err.reset();
        sIgnored = formatText(" ignoring error %v", kDbErrNoSuchTable);
    }
    QSQL_TRACE(m_appCon, "< leave BulkFillManager.executeCreateOrDrop ddl=%v%v", sDDL, sIgnored);
    return toStatus(err);
}

// Runs one DDL up to kDdlAttempts times, pausing between tries, and repeats it only after a 2631;
// any other error ends it at once. For example, a DROP that meets a 2631 and then a 3807 returns
// the 3807 alone, which executeCreateOrDrop takes as success.
Result<std::uint64_t> bulkFillManagerBase::execRetrying(quendralConnection& con,
                                                        const std::string& sSQL,
                                                        std::string_view sStep) {
    MaybeError refused;  // the first 2631: the cause of whatever the tries end with
    // Adds the first 2631 to the error that ended the tries. The later error stands alone if there
    // was no 2631 or if its text is the same, which avoids naming one error twice.
    const auto withCause = [&](Error err) -> Error {
        // A DDL that finds its table gone after a 2631 went through on a try whose answer
        // only was the 2631: its 3807 stays first, for the caller passes over it.
        if (!refused || err.text() == refused->text() || getErrorCode(err) == kDbErrNoSuchTable)
            return err;
        // An interruption stays first, for the job settles by it.
        if (isInterruption(err))
            return *m_appCon.chainErrors(err, refused);
        return *m_appCon.chainErrors(refused, err);
    };
    for (int nAttempt = 1;; ++nAttempt) {
        auto r = exec(con, sSQL);
        if (r)
            return r;
        if (getErrorCode(r.error()) != kDbErrDdlRetryable)
            return fail(withCause(r.error()));
        // Only the first 2631 is kept; those of later tries do not replace it.
        if (!refused)
            refused = r.error();
        // No try after the last, nor one that the job's deadline would cut short.
        const auto deadline = m_ctx ? m_ctx->deadline() : std::nullopt;
        // With 3 seconds left and a pause of 5, the loop stops now and the caller gets the
        // database's 2631 instead of a timeout. Without a context or a deadline, only the number
        // of tries limits it.
        if (nAttempt == kDdlAttempts ||
            (deadline && std::chrono::steady_clock::now() + kDdlRetryWait >= *deadline))
            return fail(r.error());
        static_assert(kDdlRetryWait == std::chrono::seconds(5), "the log line names the pause");
        QSQL_DEBUG(&m_appCon,
                   "BulkFillManager.%v ddl=%v is ignoring retryable error %v. Now sleeping for 5 "
                   "seconds to allow error condition to clear...",
                   sStep, sSQL, kDbErrDdlRetryable);
        // If the pause fails, the statement is not tried again, and the 2631 that led to the wait
        // is joined to the pause's error.
        if (auto st = pause(kDdlRetryWait); !st)
            return fail(withCause(st.error()));
    }
}

}  // namespace quendralsql
