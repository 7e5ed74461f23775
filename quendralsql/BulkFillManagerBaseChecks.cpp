/*
 * Decides whether an INSERT can be loaded in bulk and, if so, fills the job with its table names
 * and BEGIN LOADING text. bulkFillRequestOf copies the settings of the rows object into a request,
 * newBulkFillManager builds a job around it, and checkAndName runs the checks on that job. A
 * failed check goes through raiseCheck, which returns an error or, in try mode, adds to
 * m_asWarnings and returns none, so the lack of an error alone does not mean that the load is
 * possible. learnTable reruns the same checks on an existing job unless the results from its
 * construction are still unused.
 */
#include "quendralsql/BulkFillManagerBaseChecks.h"

#include <re2/re2.h>

#include "quendralsql/BulkFillManagerBase.h"
#include "quendralsql/BulkFillManagerBaseCasts.h"
#include "quendralsql/BulkFillManagerCSV.h"
#include "quendralsql/Config.h"
#include "quendralsql/ErrorUtil.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOpen.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/StartupState.h"

namespace quendralsql {

// The row-size case leaves the switch for the return at the end, so every path gives back a value.
// The messages for the column type and the row size still hold %v places, which must be filled
// before the text is shown.
BulkFillCheckOutcome bulkFillCheckOutcome(BulkFillCheck check) {
    switch (check) {
        case BulkFillCheck::StatementInfo:
            return {kErrBulkFillNoStatementInfo, kWarnBulkFillNoStatementInfo,
                    "Cannot BulkFill because StatementInfo parcel support is not available"};
        case BulkFillCheck::Insert:
            return {kErrBulkFillNotInsert, kWarnBulkFillNotInsert,
                    "Cannot BulkFill because statement is not an INSERT"};
        case BulkFillCheck::SingleStatement:
            return {kErrBulkFillMultiStatement, kWarnBulkFillMultiStatement,
                    "Cannot BulkFill a multi-statement request"};
        case BulkFillCheck::Metadata:
            return {kErrBulkFillNoMetadata, kWarnBulkFillNoMetadata,
                    "Cannot BulkFill because no metadata is available"};
        case BulkFillCheck::Syntax:
            return {
                kErrBulkFillSyntax, kWarnBulkFillSyntax,
                "Cannot BulkFill because the INSERT statement does not match the required syntax"};
        case BulkFillCheck::ColumnType:
            return {kErrBulkFillColumnType, kWarnBulkFillColumnType, kMsgBulkFillColumnType};
        case BulkFillCheck::RowSize:
            break;
    }
    return {kErrBulkFillRowSize, kWarnBulkFillRowSize, kMsgBulkFillRowSize};
}

bool matchesBulkFillInsertSyntax(std::string_view sNativeSQL) {
    return RE2::PartialMatch(re2::StringPiece(sNativeSQL.data(), sNativeSQL.size()),
                             regexBulkFillInsertValuesStatement());
}

// With database d, table t, no error-table database and the suffixes _E1 and _E2, the last text is
// BEGIN LOADING "d"."t" ERRORFILES "d"."t_E1", "d"."t_E2" WITH INTERVAL. The names must come in
// unquoted, because the quotes are added here after the suffix is joined on.
BulkFillTableNames bulkFillTableNames(std::string_view sDatabase, std::string_view sTable,
                                      std::string_view sErrorTableDatabase,
                                      std::string_view sErrorTable1Suffix,
                                      std::string_view sErrorTable2Suffix) {
    const std::string_view sErrorDatabase =
        sErrorTableDatabase.empty() ? sDatabase : sErrorTableDatabase;
    BulkFillTableNames names;
    names.sTableName = doubleQuote(sDatabase) + "." + doubleQuote(sTable);
    names.sTableNameErr1 = doubleQuote(sErrorDatabase) + "." +
                           doubleQuote(std::string(sTable) + std::string(sErrorTable1Suffix));
    names.sTableNameErr2 = doubleQuote(sErrorDatabase) + "." +
                           doubleQuote(std::string(sTable) + std::string(sErrorTable2Suffix));
    names.sBeginLoading = "BEGIN LOADING " + names.sTableName + " ERRORFILES " +
                          names.sTableNameErr1 + ", " + names.sTableNameErr2 + " WITH INTERVAL";
    return names;
}

}  // namespace quendralsql

namespace quendralsql {

namespace {

// A failed check: a warning of the job in try mode (no error), else the
// driver error.
MaybeError raiseCheck(bulkFillManagerBase& job, BulkFillCheck check, const std::string& sMessage) {
    const BulkFillCheckOutcome outcome = bulkFillCheckOutcome(check);
    // In try mode the caller sees no error and has to look at m_asWarnings to learn of the
    // failure. The message travels as the value of a "%v" format, so a percent sign inside it is
    // not read as a format of its own.
    if (job.m_request.bTryBulkFill) {
        job.m_asWarnings.push_back(makeDriverWarningCode(job.getAppCon().errorOrigin(), "",
                                                         outcome.nWarningCode, "%v", sMessage));
        return std::nullopt;
    }
    return job.getAppCon().makeDriverErrorCode(std::nullopt, outcome.nErrorCode, "%v", sMessage);
}

// Suits only the checks whose message is a finished text; those with %v places need the overload
// above and a message already formatted.
MaybeError raiseCheck(bulkFillManagerBase& job, BulkFillCheck check) {
    return raiseCheck(job, check, std::string(bulkFillCheckOutcome(check).sMessage));
}

// The checks and names; the first failing check ends them.
MaybeError checkAndName(bulkFillManagerBase& job) {
    const bulkFillRequest& request = job.m_request;
    // This test needs no answer from the database, so it comes before the prepare.
    if (!request.bWantSIP || !request.bSendSIP)
        return raiseCheck(job, BulkFillCheck::StatementInfo);
    auto prepared = job.m_port->prepareInsert(
        job.getAppCon(), job.m_ctx, std::string(kPrepareInsertPrefix) + request.sNativeSQL);
    if (!prepared)
        return prepared.error();
    job.m_preparedRows = std::move(*prepared);
    // Refers to the job's own copy, since the local result has just been moved from.
    const preparedInsert& p = job.m_preparedRows;
    if (p.uActivityType != kActivityInsert)
        return raiseCheck(job, BulkFillCheck::Insert);
    if (p.bMoreStatements)
        return raiseCheck(job, BulkFillCheck::SingleStatement);
    if (p.aParameters.empty())
        return raiseCheck(job, BulkFillCheck::Metadata);
    // Tests the text as requested, without the prefix that was added for the prepare alone.
    if (!matchesBulkFillInsertSyntax(request.sNativeSQL))
        return raiseCheck(job, BulkFillCheck::Syntax);
    if (request.bReadsCSV)
        return makeCsvUsingInsertValues(job);

    // The target table is taken from the first parameter's column; the test for empty parameters
    // above is what makes front() valid.
    const columnMetadata& first = p.aParameters.front();
    const BulkFillTableNames names =
        bulkFillTableNames(first.M_sDatabaseName, first.M_sObjectName, request.sErrorTableDatabase,
                           request.sErrorTable1Suffix, request.sErrorTable2Suffix);
    job.m_sTableName = names.sTableName;
    // Two parameters start the sum at (2 + 8) / 8 + 4 = 5 bytes in whole-number division; the
    // casts below get a pointer to it to add their fields.
    std::uint64_t uRowSize = initialRowSize(p.aParameters.size());
    for (std::size_t i = 0; i < p.aParameters.size(); ++i) {
        const columnMetadata& col = p.aParameters[i];
        // No values are bound yet, so each cast is tried with an assumed type, a CHAR column as
        // VARCHAR for example, and with the column's own byte count.
        bindMetadata assumed;
        assumed.m_uCookedDataType = derivedBindType(col.M_uCookedDataType);
        assumed.m_uByteCount = col.M_uByteCount;
        auto cast = job.getQuendralTypeCast(static_cast<int>(i + 1), col, assumed, &uRowSize);
        if (!cast)
            return cast.error();
        // An empty cast ends the checks without an error. By then m_sTableName is set, but this
        // run has not touched the error-table names or m_sBeginLoading.
        if (cast->empty())
            return std::nullopt;
    }
    // A sum of 64,001 bytes is refused when the database's limit is 64,230 and accepted when the
    // limit is larger.
    if (rowSizeExceedsLimit(configOf(job.getAppCon()).M_uMaxUsingDataSizeInBytes, uRowSize))
        return raiseCheck(job, BulkFillCheck::RowSize, formatText(kMsgBulkFillRowSize, uRowSize));
    job.m_sTableNameErr1 = names.sTableNameErr1;
    job.m_sTableNameErr2 = names.sTableNameErr2;
    job.m_sBeginLoading = names.sBeginLoading;
    return std::nullopt;
}

}  // namespace

// The error comes back beside the job, not in place of it, so a caller must test err before it
// uses the job.
bulkFillMade newBulkFillManager(const bulkFillRequest& request, quendralConnection& appCon,
                                const platform::ContextPtr& ctx,
                                std::shared_ptr<bulkSessionPort> port) {
    auto job = std::make_shared<bulkFillManagerBase>(request, appCon, ctx, std::move(port));
    QSQL_TRACE(appCon, "> enter BulkFillManager.newBulkFillManager %v", request.sNativeSQL);
    MaybeError err = checkAndName(*job);
    // Lets the next learnTable outside a running load use these results, so that the INSERT is not
    // prepared twice in a row.
    job->m_bTableLearned = true;
    QSQL_TRACE(appCon, "< leave BulkFillManager.newBulkFillManager m_sTableName=%v %v sWarning=%v",
               job->m_sTableName, job, job->m_asWarnings.empty() ? "" : job->m_asWarnings.back());
    std::shared_ptr<bulkFillManager> made = job;
    // The CSV manager is built on the same job, so made and job lead to one shared state; for
    // other loads both are the same object.
    if (request.bReadsCSV)
        made = std::make_shared<bulkFillManagerCSV>(job);
    return {made, job, err};
}

// While a load runs, the call returns before the exchange, so the flag keeps its value. Otherwise
// the first call after construction clears the flag and returns, and later calls prepare the
// INSERT and run the checks again.
Status bulkFillManagerBase::learnTable() {
    if (m_bBulkfilling || std::exchange(m_bTableLearned, false))
        return ok();
    QSQL_TRACE(m_appCon, "BulkFillManager.learnTable m_sTableName=%v: the INSERT is prepared again",
               m_sTableName);
    const std::size_t uWarnings = m_asWarnings.size();
    const MaybeError err = checkAndName(*this);
    // No load of the job's began: the sessions hold no layout the database knows.
    for (const auto& con : m_bulkfillCon)
        if (con)
            con->m_bulkfillBindMetadata.clear();
    m_abHeldForNulls.clear();
    // A check that fails in try mode returns no error, so a grown warning list is the only sign of
    // it here.
    if (!err && m_asWarnings.size() == uWarnings)
        return ok();
    m_bWarningsAtNew = !err;
    // The job cannot load any more, so it is closed. An error from the checks stays first in the
    // chain, with the close error behind it; after a mere warning only the close error can be
    // returned.
    const MaybeError closeErr = errorOf(closeBulkFill());
    return toStatus(err ? m_appCon.chainErrors(err, closeErr) : closeErr);
}

bulkFillRequest bulkFillRequestOf(const QuendralRows& rows) {
    bulkFillRequest request;
    request.sNativeSQL = rows.m_sNativeSQL;
    request.bTryBulkFill = rows.m_bTryBulkFill;
    request.bWantSIP = rows.m_bWantSIP;
    request.bSendSIP = rows.m_bSendSIP;
    request.bIsGoverned = rows.m_bIsGoverned;
    request.uSessions = rows.m_uSessions;
    request.sErrorTableDatabase = rows.m_sErrorTableDatabase;
    request.sErrorTable1Suffix = rows.m_sErrorTable1Suffix;
    request.sErrorTable2Suffix = rows.m_sErrorTable2Suffix;
    request.bManageErrorTables = rows.m_bManageErrorTables;
    request.uErrorQueryCount = rows.m_uErrorQueryCount;
    request.uErrorQueryInterval = rows.m_uErrorQueryInterval;
    request.bReadsCSV = rows.m_fileImporter != nullptr;
    request.uRequestTimeout = rows.m_uRequestTimeout;
    if (rows.m_mapParameterDataTypes)
        request.mapParameterDataTypes = *rows.m_mapParameterDataTypes;
    return request;
}

// In try mode a failed check still yields a job, with the reason among its warnings, while a
// failed prepare is an error in either mode.
Result<std::shared_ptr<bulkFillManager>> makeBulkFillManager(QuendralRows& rows,
                                                             const platform::ContextPtr& ctx) {
    bulkFillMade made =
        newBulkFillManager(bulkFillRequestOf(rows), rows.con(), ctx, driverBulkSessionPort());
    if (made.err)
        return fail(*made.err);
    return made.job;
}

}  // namespace quendralsql
