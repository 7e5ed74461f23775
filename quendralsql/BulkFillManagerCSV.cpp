/*
 * Loads a CSV file into a table over the base job's data sessions, segment by segment.
 * makeCsvUsingInsertValues prepares the job: VARCHAR bind fields for the columns, the loading
 * statements and the error table names. executeInsert then runs loadFile, which reads a segment,
 * deals its records over the sessions, sends them and repeats until an empty segment marks the end
 * of the file. The names, bind metadata, row number and totals live in the shared
 * bulkFillManagerBase, so the preparation must come before the first execution.
 */
#include "quendralsql/BulkFillManagerCSV.h"

#include <algorithm>

#include "quendralsql/BulkFillManagerBaseCasts.h"
#include "quendralsql/BulkFillManagerBaseChecks.h"
#include "quendralsql/BulkFillManagerBaseRows.h"
#include "quendralsql/Config.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/FileImporterCSV.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRowsBatch.h"

namespace quendralsql {

namespace {

constexpr std::string_view kJobName = "bulkFillManagerCSV";

// A field longer than a VARCHAR's 2-byte length can tell; none when every
// field fits. uLastRecord: the number of the segment's last record.
MaybeError fieldTooLong(const CsvRecords& records, std::int64_t nLastRecord) {
    // 65535, the largest value two length bytes can express: a field of exactly 65535 bytes
    // passes, one of 65536 is refused.
    constexpr std::size_t kMaxFieldBytes = 0xFFFF;
    // The number reported is counted back from the segment's last record. With 3 records and
    // nLastRecord 10, r = 0 is record 8 and r = 2 is record 10. Fields are numbered from 1.
    for (std::size_t r = 0; r < records.size(); ++r) {
        const CsvRecordView rec = records[r];
        for (std::size_t f = 0; f < rec.size(); ++f)
            if (rec.text(f).size() > kMaxFieldBytes)
                return formatError(std::nullopt,
                                   "field %v of record %v holds %v bytes, more than the %v bytes "
                                   "a VARCHAR value can hold",
                                   f + 1,
                                   nLastRecord - static_cast<std::int64_t>(records.size() - 1 - r),
                                   rec.text(f).size(), kMaxFieldBytes);
    }
    return std::nullopt;
}

}  // namespace

// Walks the columns once, filling m_aBindMetadata and the USING fields while adding up the record
// size, then builds the texts from the first column's database and object names. At least one
// parameter is required, since front() is taken without a check. A null return does not prove the
// texts were built: in try mode an unsupported column also returns null, with only a warning
// added.
MaybeError makeCsvUsingInsertValues(bulkFillManagerBase& base) {
    quendralConnection& appCon = base.getAppCon();
    const std::vector<columnMetadata>& aParameters = base.m_preparedRows.aParameters;
    std::uint64_t uRowSize = initialRowSize(aParameters.size());
    // Starts from default entries, one per column, so nothing of an earlier preparation survives
    // and index i is valid throughout the loop.
    base.m_aBindMetadata.assign(aParameters.size(), bindMetadata{});
    std::vector<UsingField> aFields;
    for (std::size_t i = 0; i < aParameters.size(); ++i) {
        const columnMetadata& col = aParameters[i];
        const int nColumn = static_cast<int>(i + 1);
        // The table name is set on the first pass because the traces below already print it. The
        // error table names are left out here and come from the second bulkFillTableNames call,
        // after the loop.
        if (i == 0)
            base.m_sTableName =
                bulkFillTableNames(col.M_sDatabaseName, col.M_sObjectName, "", "", "").sTableName;
        QSQL_TRACE(appCon,
                   "> enter bulkFillManagerCSV.getQuendralVarCharCast m_sTableName=%v col=%v "
                   "type=%v (cookedType=%v, byteCount=%v, scale=%v) bind type=%v (cookedType=%v, "
                   "byteCount=%v) anMaxDataParcelSize[0]=%v",
                   base.m_sTableName, nColumn, col.M_sTypeName, col.M_uCookedDataType,
                   col.M_uByteCount, col.M_uScale,
                   dataTypeInfo(derivedBindType(col.M_uCookedDataType)).sTypeName,
                   derivedBindType(col.M_uCookedDataType), col.M_uByteCount, uRowSize);
        const VarCharCast cast = castFieldAsVarChar(col);
        if (cast.fault != CastFault::None) {
            const std::string sMessage =
                formatText(kMsgBulkFillColumnType, col.M_sTypeName, nColumn);
            // Outside try mode an unsupported type is an error. In try mode the same text becomes
            // a warning and the preparation stops here, leaving the later columns with default
            // metadata and the statement texts unset.
            if (!base.m_request.bTryBulkFill)
                return appCon.makeDriverErrorCode(std::nullopt, kErrBulkFillColumnType, "%v",
                                                  sMessage);
            base.m_asWarnings.push_back(makeDriverWarningCode(
                appCon.errorOrigin(), "", kWarnBulkFillColumnType, "%v", sMessage));
            return std::nullopt;
        }
        bindMetadata& bm = base.m_aBindMetadata[i];
        bm.m_uCookedDataType = kTypeVarchar;
        // The nullable form of a type code is the code with its lowest bit set.
        bm.m_uNullableDataType = kTypeVarchar | 1;
        bm.m_uByteCount = cast.uVarCharLength;
        // Each field costs its full VARCHAR length plus the 2-byte length in front of it, whatever
        // the file holds: casts of 20 and 10 bytes add 22 + 12 = 34 to the starting size.
        uRowSize += cast.uVarCharLength + 2;
        aFields.push_back({col.M_sName, cast.sCast});
        QSQL_TRACE(appCon,
                   "< leave bulkFillManagerCSV.getQuendralVarCharCast m_sTableName=%v col=%v "
                   "colTypeCast=%v anMaxDataParcelSize[0]=%v sWarning=",
                   base.m_sTableName, nColumn, cast.sCast, uRowSize);
    }
    // A record that is too large does not stop the preparation: the error is kept and returned at
    // the end, after the statement texts and names have been filled in.
    MaybeError err;
    if (rowSizeExceedsLimit(configOf(appCon).M_uMaxUsingDataSizeInBytes, uRowSize))
        err = appCon.makeDriverErrorCode(std::nullopt, kErrBulkFillRowSize, kMsgBulkFillRowSize,
                                         uRowSize);
    const columnMetadata& first = aParameters.front();
    base.m_sUsingInsertValues =
        usingInsertValuesText(first.M_sDatabaseName, first.M_sObjectName, aFields, true);
    const BulkFillTableNames names = bulkFillTableNames(
        first.M_sDatabaseName, first.M_sObjectName, base.m_request.sErrorTableDatabase,
        base.m_request.sErrorTable1Suffix, base.m_request.sErrorTable2Suffix);
    base.m_sTableNameErr1 = names.sTableNameErr1;
    base.m_sTableNameErr2 = names.sTableNameErr2;
    base.m_sBeginLoading = names.sBeginLoading;
    return err;
}

// Reads one segment and turns its outcome into records or an error. An empty result is a success
// and means the end of the file, so callers must test for it. An interruption is passed on
// unwrapped, so that it can still be recognised as one; other failures become the cause of an
// error naming the file.
Result<std::shared_ptr<const CsvRecords>> bulkFillManagerCSV::readSegment() {
    quendralConnection& appCon = m_base->getAppCon();
    if (!m_fileImporter)
        return fail(appCon.makeDriverError(std::nullopt, "BulkFill has no CSV file to read"));
    const std::string sFileName = m_fileImporter->getFileName();
    FileImportSegment segment =
        m_fileImporter->getBatchSegment(appCon.m_params->M_uMaxMessageBodySize, true);
    // A read the request's context stopped ends the load as an interruption.
    if (segment.bInterrupted)
        return fail(*segment.err);
    MaybeError cause = segment.err;
    // The lengths are checked only when the read succeeded, so a read error is never replaced by a
    // complaint about a field.
    if (!cause)
        cause = fieldTooLong(segment.aaBatchRecords, segment.nLastRecordProcessed);
    if (cause)
        return fail(appCon.makeDriverErrorCode(cause, kErrBulkFillFileRead, kMsgBulkFillFileRead,
                                               sFileName));
    return std::make_shared<const CsvRecords>(std::move(segment.aaBatchRecords));
}

// Turns one segment into a dealing: the batch to send and each session's share of it. It needs the
// sessions connected, because their number decides the shares and the first one's held metadata
// decides whether a layout is given out or checked.
Result<bulkFillManagerBase::dealing> bulkFillManagerCSV::distributeRows(
    const std::shared_ptr<const CsvRecords>& pRecords) {
    bulkFillManagerBase& base = *m_base;
    const CsvRecords& records = *pRecords;
    const std::size_t nExpected = base.m_preparedRows.aParameters.size();
    QSQL_TRACE(base.getAppCon(),
               "> enter bulkFillManagerCSV.distributeRows m_sTableName=%v "
               "numExpectedBoundParameterValues=%v len(m_bulkfillCon)=%v numRowsToSend=%v "
               "uFirstRowNumber=%v",
               base.m_sTableName, nExpected, base.m_bulkfillCon.size(), records.size(),
               static_cast<std::uint32_t>(base.m_nCurrentRowNumber) + 1ull);
    if (base.m_bulkfillCon.empty() || !base.m_bulkfillCon.front())
        return fail(base.getAppCon().makeDriverError(std::nullopt, "BulkFill has no data session"));
    const quendralConnection& control = *base.m_controlSession;
    bulkFillManagerBase::dealing d;
    d.aDealt.resize(base.m_bulkfillCon.size());
    // Every record of a segment has the field count of the file's header.
    if (!records.empty() && records.front().size() != nExpected)
        return fail(control.makeDriverErrorCode(std::nullopt, kErrBulkFillBatchRowCount,
                                                kMsgBulkFillBatchRowCount, 1,
                                                records.front().size(), nExpected));
    if (!records.empty() && !base.m_request.mapParameterDataTypes.empty()) {
        auto rows = declaredRows(records);
        if (!rows)
            return fail(rows.error());
        d.pRows = std::move(rows->pRows);
    } else if (!records.empty()) {
        // The first session's layout stands for that of all the sessions. When it is empty, as
        // before a first segment, the sessions are given the VARCHAR layout; otherwise the held
        // types must agree with it.
        const std::vector<bindMetadata>& aHeld = base.m_bulkfillCon.front()->m_bulkfillBindMetadata;
        base.logBindMetadata(kJobName);
        if (aHeld.empty()) {
            base.giveSessionsBindMetadata(base.m_aBindMetadata);
        } else if (auto st = base.checkHeldTypes(base.m_aBindMetadata); !st) {
            return fail(st.error());
        }
    }
    // Without declared types the records travel as the reader made them, each with its row
    // number.
    if (!d.pRows)
        d.pRows = csvBulkLoadBatch(pRecords, nextRowNumber(base.m_nCurrentRowNumber));
    // The callback makes the bind values of record r from the file's own text, also when d.pRows
    // holds converted rows.
    base.dealRows(d, records.size(), true, kJobName, [&](std::size_t r) {
        std::vector<platform::sql::Value> aRow;
        for (const QuendralValue& v : csvBindRow(records[r]))
            aRow.emplace_back(platform::sql::TypedPtr(std::make_shared<QuendralValue>(v)));
        return aRow;
    });
    QSQL_TRACE(base.getAppCon(),
               "< leave bulkFillManagerCSV.distributeRows m_sTableName=%v "
               "numActualBoundParameterValues=%v numBulkfillConsToBeUsed=%v "
               "numRowsInBulkFillCon=%v",
               base.m_sTableName, nExpected, sessionsWithRows(d.aDealt), rowsPerSession(d.aDealt));
    return d;
}

// Converts the records' text to the declared types, then puts the plain VARCHAR metadata back for
// columns that declared none. The map counts parameters from 1 and the metadata from 0: with only
// parameter 2 of 3 declared, entry 1 keeps its converted type and entries 0 and 2 are overwritten.
// This must precede travellingRows, which takes the metadata over.
Result<bulkFillManagerBase::boundRows> bulkFillManagerCSV::declaredRows(const CsvRecords& records) {
    bulkFillManagerBase& base = *m_base;
    std::vector<std::vector<QuendralValue>> aRows;
    csvBindRows(records, aRows);
    auto metadata = validateImportedFileValues(base.rowsBindContext(), aRows);
    if (!metadata)
        return fail(metadata.error());
    // The other fields keep the VARCHAR field of their column.
    for (std::size_t c = 0; c < metadata->size() && c < base.m_aBindMetadata.size(); ++c)
        if (!base.m_request.mapParameterDataTypes.contains(static_cast<int>(c + 1)))
            (*metadata)[c] = base.m_aBindMetadata[c];
    auto rows = base.travellingRows(std::move(aRows), std::move(*metadata),
                                    nextRowNumber(base.m_nCurrentRowNumber));
    // The file has been read from: the request cannot run the ordinary way any more, and a type
    // that does not suit its column is an error in try mode too.
    auto bTypesHeld = base.checkBindTypes(rows, false);
    if (!bTypesHeld)
        return fail(bTypesHeld.error());
    base.logBindMetadata(kJobName);
    return rows;
}

// The caller's count is written only on success, while settleExecution receives the count either
// way. It is still 0 if loadFile failed before its final check of error table 1.
Status bulkFillManagerCSV::executeInsert(std::uint64_t* pActivityCount,
                                         const platform::sql::driver::NamedValues&) {
    std::uint64_t uActivityCount = 0;
    Status st = loadFile(&uActivityCount);
    if (st)
        *pActivityCount = uActivityCount;
    return m_base->settleExecution(std::move(st), uActivityCount);
}

// The first segment is read before connectBulkFill, so a file that cannot be read fails without
// that step.
Status bulkFillManagerCSV::loadFile(std::uint64_t* pActivityCount) {
    bulkFillManagerBase& base = *m_base;
    quendralConnection& appCon = base.getAppCon();
    QSQL_TRACE(appCon,
               "> enter bulkFillManagerCSV.executeInsert m_sTableName=%v m_uNumTotalRowsSent=%v "
               "getErrorCount=%v len(m_asWarnings)=%v %v",
               base.m_sTableName, base.m_uNumTotalRowsSent, base.getErrorCount(),
               base.m_asWarnings.size(), &base);
    if (appCon.m_bAutoCommit)
        base.m_bSaveErrorsWarnings = true;
    auto records = readSegment();
    if (!records)
        return fail(records.error());
    // A file of a header alone loads nothing: no session is opened for it.
    if ((*records)->empty()) {
        *pActivityCount = 0;
        return ok();
    }
    base.m_bBatchInsert = true;
    std::uint64_t uRowsToSend = (*records)->size();
    // Taken before any record is dealt, as the final check needs the number of the file's first
    // record. The 1 is added in 64 bits: a counter of 4294967295 gives 4294967296, not 0.
    const std::uint64_t uFirstRowNumber =
        static_cast<std::uint32_t>(base.m_nCurrentRowNumber) + 1ull;
    // The order is fixed: dealing needs the connected sessions, and it settles their record layout
    // before beginBulkFill. A failure in the first deal therefore comes before the load has begun.
    if (auto st = base.connectBulkFill(); !st)
        return st;
    auto dealt = distributeRows(*records);
    if (!dealt)
        return fail(dealt.error());
    if (auto st = base.beginBulkFill(); !st)
        return st;
    std::uint64_t uRowsSent = 0;
    // Each round sends the segment already dealt, then reads and deals the next. Segments of 1000,
    // 1000 and 500 records take three rounds; the fourth read is empty and leaves the loop with
    // uRowsToSend at 2500.
    for (;;) {
        auto sent = base.sendRounds(*dealt);
        if (!sent)
            return fail(sent.error());
        uRowsSent += *sent;
        // The segment sent is let go before the next is read.
        dealt->pRows.reset();
        // Without this the old records would live until the assignment below, after the next read
        // had returned, and two segments would be in memory at once.
        records->reset();
        // A file that fails from here on fails a load that has begun: it is ended.
        records = readSegment();
        if (!records)
            return base.endFailedLoad(records.error(), uRowsSent);
        if ((*records)->empty())
            break;
        uRowsToSend += (*records)->size();
        dealt = distributeRows(*records);
        if (!dealt)
            return base.endFailedLoad(dealt.error(), uRowsSent);
    }
    // Checked once for the whole file, with the totals of all segments. The rows sent are counted
    // below even when this check fails.
    const Status result = base.checkErrorTable1(uRowsToSend, uRowsSent, uFirstRowNumber);
    base.m_uNumTotalRowsSent += uRowsSent;
    *pActivityCount = uRowsSent;
    MaybeError err = errorOf(result);
    // An interrupted execution is settled as a whole (settleExecution).
    if (appCon.m_bAutoCommit && !(err && base.isInterruption(*err))) {
        // Under auto-commit the load is ended here, even after a failed check, and both errors are
        // chained. The flag is raised first, so it stays set if endBulkFill fails. Without
        // auto-commit the load is left open for a later endBulkFill or rollbackBulkFill.
        base.m_bAlreadyAutoCommitted = true;
        err = appCon.chainErrors(err, errorOf(endBulkFill()));
    }
    QSQL_TRACE(
        appCon,
        "< leave bulkFillManagerCSV.executeInsert m_sTableName=%v m_bAlreadyAutoCommitted=%v "
        "m_bBatchInsert=%v numRowsToSend=%v uFirstRowNumber=%v numRowsSent=%v "
        "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
        base.m_sTableName, base.m_bAlreadyAutoCommitted, base.m_bBatchInsert, uRowsToSend,
        uFirstRowNumber, uRowsSent, base.m_uNumTotalRowsSent, base.getErrorCount(),
        base.m_asWarnings.size(), &base);
    return toStatus(err);
}

}  // namespace quendralsql
