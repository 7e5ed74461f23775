/*
 * Exports the result of each SELECT in a request to a CSV file of its own. newBulkDrainManagerCSV
 * builds the job from the base job's state and settles before any export whether the quote, the
 * separator and the statements allow it. executeSelect then connects, begins the drain and lets
 * writeExportedData call exportStatement until no statement is left. For each statement a writer
 * is held in m_fileExporter while receiveStatement draws the blocks, and is finished before the
 * next one starts. Data sessions reach the job through m_mapRequestToManager, under the trimmed
 * request text.
 */
#include "quendralsql/BulkDrainManagerCSV.h"

#include "quendralsql/ConParams.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/FileExporterCSV.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralRowsExport.h"
#include "quendralsql/Util.h"

namespace quendralsql {

namespace {

bool isByteStringType(std::uint16_t uCode) {
    return uCode == kTypeVarbyte || uCode == kTypeByte || uCode == kTypeLongVarbyte;
}

// The CSV column check of one statement: the first column that is not
// accepted ends it; a byte string fails in any mode, another unsupported
// type as in the base job.
Status checkColumnsInOrder(bulkDrainManagerBase& job, const ResultMetadata& md) {
    const auto& a = md.m_aColumnMetadata;
    // Column order decides the outcome. With an unsupported type in column 1 and a VARBYTE in
    // column 2, the base job's rule answers and the byte string is not looked at; the other way
    // round, the byte-string error is returned even in try mode. The message counts columns from
    // 1, hence i + 1.
    for (std::size_t i = 0; i < a.size(); ++i) {
        const columnMetadata& c = a[i];
        if (isByteStringType(c.M_uCookedDataType))
            return fail(job.m_appCon.makeDriverErrorCode(
                std::nullopt, kErrBulkDrainColumnType, kMsgBulkDrainCSVColumnType, c.M_sTypeName,
                c.M_uCookedDataType, i + 1, c.M_sDatabaseName, c.M_sObjectName));
        if (!isBulkDrainTypeSupported(c.M_uCookedDataType))
            return job.isQuendralTypeSupported(md);  // this column is its first
    }
    return ok();
}

}  // namespace

bulkDrainMade newBulkDrainManagerCSV(std::shared_ptr<bulkDrainManagerBase> base,
                                     std::vector<preparedStatement> aStatements) {
    auto job =
        std::make_shared<bulkDrainManagerCSV>(base->m_request, base->m_appCon, base->m_appRows,
                                              base->m_ctx, base->m_port, base->m_rowsPort);
    job->m_sExportPathName = base->m_sExportPathName;
    // made shares the job, so what is filled in below shows in it, and every return hands back a
    // job, also one with an error. A withdrawal in try mode is told by m_asWarnings alone, with
    // err left empty.
    bulkDrainMade made{job, job, std::nullopt};
    bulkDrainRequest& r = job->m_request;
    const ConParams& params = *job->m_appCon.m_params;
    if (r.sFieldQuote.empty())
        r.sFieldQuote = params.M_sFieldQuote;
    if (r.sFieldSeparator.empty())
        r.sFieldSeparator = params.M_sFieldSeparator;
    // Compared only after the connection's defaults are filled in, because a clash can come from
    // one of each: a request that gives just the separator "|" fails when the connection's quote
    // is "|" too.
    if (r.sFieldQuote == r.sFieldSeparator) {
        made.err =
            job->m_appCon.makeDriverErrorCode(std::nullopt, kErrBulkDrainSameQuoteAndSeparator,
                                              kMsgSameQuoteAndSeparator, r.sFieldQuote);
        return made;
    }
    for (preparedStatement& st : aStatements) {
        if (st.uActivityType != kActivitySelect) {
            if (r.bTryBulkDrain) {
                job->m_asWarnings.push_back(makeDriverWarningCode(job->m_appCon.errorOrigin(), "",
                                                                  kWarnBulkDrainNotSelect,
                                                                  kMsgBulkDrainNotSelect));
                return made;
            }
            made.err = job->m_appCon.makeDriverErrorCode(std::nullopt, kErrBulkDrainNotSelect,
                                                         kMsgBulkDrainNotSelect);
            return made;
        }
        if (auto check = checkColumnsInOrder(*job, st.md); !check) {
            made.err = check.error();
            return made;
        }
        // An ok from the column check is not enough to accept the statement: in try mode the base
        // rule reports an unsupported type as a warning, and the job must then stop taking
        // statements.
        if (!job->m_asWarnings.empty())
            return made;
        job->m_aStatements.push_back(std::move(st));
    }
    return made;
}

// The path is the one given for the first statement, also while a later one is exported. The
// request text in the second escape is what leads to the job, and so to the writer of the current
// statement; openDataSession must have registered the job under that text.
std::string bulkDrainManagerCSV::receiveRequestText() const {
    return std::string(kBulkDrainReceiveOnlyRequest) + "{fn quendral_write_csv(" +
           m_sExportPathName + ")}{fn quendral_set_file_exporter(" + m_request.sNativeSQL + ")}";
}

// The session can come back as a success that holds no connection, so both are tested before the
// map is touched. shared_from_this needs the job to be owned by a shared_ptr already, as
// newBulkDrainManagerCSV makes it.
Result<std::shared_ptr<quendralConnection>> bulkDrainManagerCSV::openDataSession(
    const platform::SecretMap& mapParams) {
    auto con = bulkDrainManagerBase::openDataSession(mapParams);
    // The data session's set-file-exporter escape finds the job under the
    // request's text, as the application session does.
    if (con && *con)
        (*con)->m_mapRequestToManager[std::string(trimSpaceUTF8(m_request.sNativeSQL))] =
            std::static_pointer_cast<bulkDrainManager>(shared_from_this());
    return con;
}

// The key must be trimmed exactly as in openDataSession, or the entry would stay behind; erasing a
// key that is not there does nothing.
void bulkDrainManagerCSV::forgetDataSession(quendralConnection& con) {
    con.m_mapRequestToManager.erase(std::string(trimSpaceUTF8(m_request.sNativeSQL)));
}

Status bulkDrainManagerCSV::executeSelect(const platform::sql::driver::NamedValues& aBindValues) {
    TraceScope trace(m_appCon.logMask(), "BulkDrainManager.executeSelect");
    trace.enter("%v", String());
    if (auto st = connectBulkDrain(); !st)
        return st;
    // From here on a failure, of the begin or of the export, passes through closeOnFailure, while
    // a failed connect above is returned as it came.
    Status st = beginBulkDrain(aBindValues);
    if (st)
        st = writeExportedData();
    return closeOnFailure(std::move(st));
}

// Exports at least one statement, as the answer about a further one comes only after a file is
// done. For three statements exportStatement answers true, true, false.
Status bulkDrainManagerCSV::writeExportedData() {
    for (;;) {
        auto more = exportStatement();
        if (!more)
            return fail(more.error());
        if (!*more)
            return ok();
    }
}

Result<bool> bulkDrainManagerCSV::exportStatement() {
    initStatementBlock();
    initBindMetadata();
    const std::string sPath =
        getExportFilePathName(m_sExportPathName, static_cast<std::int64_t>(m_nColumnMetadataIndex));
    const std::vector<std::string> asNames = statementColumnNames();
    const ErrorOrigin origin = m_appCon.errorOrigin();
    CreatedExporter created = createFileExporter(origin, sPath, asNames, m_request.sFieldSeparator,
                                                 m_request.sFieldQuote);
    // Creation can fail with a writer already made. That writer is still finished, with the error
    // handed to it, before the drain is closed, and a failure of the close is chained to the first
    // error instead of replacing it.
    if (!created.pExporter || created.err) {
        MaybeError err = created.err;
        if (created.pExporter)
            err = finishFileExport(origin, *created.pExporter, err);
        const MaybeError closeErr = errorOf(closeBulkDrain());
        return fail(*m_appCon.chainErrors(err, closeErr));
    }
    m_fileExporter = std::shared_ptr<fileExporter>(std::move(created.pExporter));
    // The statement's file is put in place only once all its blocks are in it.
    Result<bool> more = receiveStatement();
    // The job and the application rows both let go of the writer before it is finished; the local
    // pointer keeps it alive until then. Finishing runs after a failed receive as well and is
    // given that error. Should it return none, more still carries the failure to the caller.
    const std::shared_ptr<fileExporter> pWriter = std::move(m_fileExporter);
    if (m_appRows)
        m_appRows->m_fileExporter.reset();
    if (MaybeError err = finishFileExport(origin, *pWriter, errorOf(more)))
        return fail(*err);
    return more;
}

Result<bool> bulkDrainManagerCSV::receiveStatement() {
    // Also ends when every session is retired in no-spool mode, which has
    // no block count.
    while (blocksRemain()) {
        // Each round of requests is received before the next goes out, so no block of this
        // statement is still awaited when exportStatement takes the writer away.
        if (auto st = requestResults(); !st)
            return fail(st.error());
        if (auto st = receiveResults(); !st)
            return fail(st.error());
    }
    // Without control rows there is no result set to move to, so the request counts as finished.
    if (!m_controlRows)
        return false;
    if (auto st = nextExportResultSet(); !st)
        return fail(st.error());
    return m_controlRows->nextResultSet();
}

Status bulkDrainManagerCSV::nextExportResultSet() {
    // The column metadata must reach the control rows before the base step moves on. As an
    // override, this also holds when the base job makes the call.
    copyColMDToControlRows();
    return bulkDrainManagerBase::nextExportResultSet();
}

}  // namespace quendralsql
