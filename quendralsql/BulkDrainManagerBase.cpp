#include "quendralsql/BulkDrainManagerBase.h"

#include "quendralsql/BulkDrainManagerCSV.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
#include "quendralsql/QuendralConnectionOps.h"
#include "quendralsql/QuendralRows.h"
#include "quendralsql/QuendralStatement.h"
#include "quendralsql/UtilFormat.h"

namespace quendralsql {

bool isBulkDrainTypeSupported(std::uint16_t uCode) {
    switch (uCode) {
        case kTypeVarchar:
        case kTypeChar:
        case kTypeLongVarchar:
        case kTypeFloat:
        case kTypeDecimal:
        case kTypeInteger:
        case kTypeSmallint:
        case kTypeBigint:
        case kTypeNumber:
        case kTypeVarbyte:
        case kTypeByte:
        case kTypeLongVarbyte:
        case kTypeDateANSI:
        case kTypeDateInteger:
        case kTypeByteint:
        case kTypeTime:
        case kTypeTimestamp:
        case kTypeTimeWithTimeZone:
        case kTypeTimestampWithTimeZone:
        case kTypePeriodDate:
        case kTypePeriodTime:
        case kTypePeriodTimeWithTimeZone:
        case kTypePeriodTimestamp:
        case kTypePeriodTimestampWithTimeZone:
            return true;
        default:
            // The thirteen INTERVAL types.
            return uCode >= kTypeIntervalYear && uCode <= kTypeIntervalSecond && uCode % 4 == 0;
    }
}

bulkDrainManagerBase::bulkDrainManagerBase(const bulkDrainRequest& request,
                                           quendralConnection& appCon,
                                           std::shared_ptr<QuendralRows> pAppRows,
                                           platform::ContextPtr ctx,
                                           std::shared_ptr<bulkSessionPort> port,
                                           std::shared_ptr<bulkDrainRowsPort> rowsPort)
    : m_ctx(std::move(ctx)),
      m_request(request),
      m_appCon(appCon),
      m_appRows(std::move(pAppRows)),
      m_port(std::move(port)),
      m_rowsPort(std::move(rowsPort)),
      m_sSelectStmt(request.sNativeSQL) {}

std::string bulkDrainManagerBase::String() const {
    return formatText("bulkDrainManagerBase=%p key=%v", static_cast<const void*>(this),
                      m_request.sNativeSQL);
}

std::shared_ptr<QuendralRows> bulkDrainManagerBase::getControlRows() const {
    return m_controlRows ? m_controlRows->quendralRows() : nullptr;
}

Result<std::uint64_t> bulkDrainManagerBase::exec(quendralConnection& con, const std::string& sSQL) {
    return m_port->exec(con, m_ctx, sSQL, {});
}

Status bulkDrainManagerBase::isQuendralTypeSupported(const ResultMetadata& md) {
    const auto& a = md.m_aColumnMetadata;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const columnMetadata& c = a[i];
        if (isBulkDrainTypeSupported(c.M_uCookedDataType))
            continue;
        if (m_request.bTryBulkDrain) {
            m_asWarnings.push_back(makeDriverWarningCode(
                m_appCon.errorOrigin(), "", kWarnBulkDrainColumnType, kMsgBulkDrainColumnType,
                c.M_sTypeName, c.M_uCookedDataType, i + 1, c.M_sDatabaseName, c.M_sObjectName));
            return ok();
        }
        return fail(m_appCon.makeDriverErrorCode(
            std::nullopt, kErrBulkDrainColumnType, kMsgBulkDrainColumnType, c.M_sTypeName,
            c.M_uCookedDataType, i + 1, c.M_sDatabaseName, c.M_sObjectName));
    }
    return ok();
}

namespace {

// The statement checks of the base job: each statement a SELECT, each
// column of a type the export carries. The first failure ends the checks.
MaybeError checkStatements(bulkDrainManagerBase& job, const std::vector<preparedStatement>& a) {
    for (const preparedStatement& st : a) {
        if (st.uActivityType != kActivitySelect) {
            if (job.m_request.bTryBulkDrain) {
                job.m_asWarnings.push_back(makeDriverWarningCode(job.m_appCon.errorOrigin(), "",
                                                                 kWarnBulkDrainNotSelect,
                                                                 kMsgBulkDrainNotSelect));
                return std::nullopt;
            }
            return job.m_appCon.makeDriverErrorCode(std::nullopt, kErrBulkDrainNotSelect,
                                                    kMsgBulkDrainNotSelect);
        }
        if (auto check = job.isQuendralTypeSupported(st.md); !check)
            return check.error();
        if (!job.m_asWarnings.empty())
            return std::nullopt;
        job.m_aStatements.push_back(st);
    }
    return std::nullopt;
}

}  // namespace

bulkDrainMade newBulkDrainManager(const bulkDrainRequest& request, quendralConnection& appCon,
                                  std::shared_ptr<QuendralRows> pAppRows,
                                  const platform::ContextPtr& ctx,
                                  std::shared_ptr<bulkSessionPort> port,
                                  std::shared_ptr<bulkDrainRowsPort> rowsPort) {
    bulkDrainMade made;
    made.base = std::make_shared<bulkDrainManagerBase>(request, appCon, std::move(pAppRows), ctx,
                                                       std::move(port), std::move(rowsPort));
    made.job = made.base;
    bulkDrainManagerBase& job = *made.base;
    TraceScope trace(appCon.logMask(), "BulkDrainManager.newBulkDrainManager");
    trace.enter("%v", request.sNativeSQL);
    auto prepared = job.m_rowsPort->prepareSelect(appCon, ctx, request.sNativeSQL);
    if (!prepared) {
        made.err = prepared.error();
        return made;
    }
    if (!request.sExportPathName.empty() && request.nFileExporterType == kCsvFileExporter) {
        job.m_sExportPathName = request.sExportPathName;
        return newBulkDrainManagerCSV(std::move(made.base), std::move(*prepared));
    }
    made.err = checkStatements(job, *prepared);
    trace.leave("%v warnings=%v", job.String(), job.m_asWarnings.size());
    return made;
}

bulkDrainRequest bulkDrainRequestOf(const QuendralRows& rows) {
    bulkDrainRequest request;
    request.sNativeSQL = rows.m_sNativeSQL;
    request.bTryBulkDrain = rows.m_bTryBulkDrain;
    request.bIsGoverned = rows.m_bIsGoverned;
    request.bFakeResultSets = rows.m_bFakeResultSets;
    request.uSessions = rows.m_uSessions;
    request.sExportPathName = rows.m_sExportPathName;
    request.nFileExporterType = rows.m_nFileExporterType;
    request.sFieldSeparator = rows.m_sFieldSeparator;
    request.sFieldQuote = rows.m_sFieldQuote;
    request.uRequestTimeout = rows.m_uRequestTimeout;
    return request;
}

Result<std::shared_ptr<bulkDrainManager>> makeBulkDrainManager(QuendralRows& rows,
                                                               const platform::ContextPtr& ctx) {
    bulkDrainMade made =
        newBulkDrainManager(bulkDrainRequestOf(rows), rows.con(), rows.weak_from_this().lock(), ctx,
                            driverBulkSessionPort(), driverBulkDrainRowsPort());
    if (made.err)
        return fail(*made.err);
    return made.job;
}

// ---- rows in place ------------------------------------------------------------------------

Result<bool> drainRows::nextInPlace(RowSink& sink) {
    std::vector<platform::sql::Value> aRow;
    auto r = next(aRow);
    if (r && *r)
        sink.values(aRow);
    return r;
}

// ---- the driver's rows ---------------------------------------------------------------------

namespace {

class driverDrainRows : public drainRows {
public:
    explicit driverDrainRows(std::shared_ptr<QuendralRows> pRows) : m_pRows(std::move(pRows)) {}

    std::uint16_t activityType() const override { return m_pRows->m_response.m_uActivityType; }
    std::uint32_t statementNumber() const override {
        return m_pRows->m_response.m_uStatementNumber;
    }
    std::uint64_t activityCount() const override { return m_pRows->m_response.m_uActivityCount; }
    std::vector<columnMetadata> columns() const override {
        return m_pRows->m_response.metadata().m_aColumnMetadata;
    }
    Result<bool> next(std::vector<platform::sql::Value>& dest) override {
        const std::size_t uColumns = m_pRows->m_response.columnCount();
        if (dest.size() < uColumns)
            dest.resize(uColumns);
        return drainRowOf(m_pRows->Next(dest));
    }
    Result<bool> nextInPlace(RowSink& sink) override {
        return drainRowOf(m_pRows->NextInPlace(sink));
    }
    std::vector<std::string> columnNames() const override {
        return m_pRows->m_response.metadata().m_asColumnNames;
    }
    Status consumeCurrentResultSet() override { return m_pRows->consumeCurrentResultSet(); }
    Result<bool> nextResultSet() override { return m_pRows->nextResultSet(); }
    void describe(const ResultMetadata& md) override {
        ResultMetadata& own = m_pRows->m_response.metadata();
        own.m_aColumnMetadata = md.m_aColumnMetadata;
        own.m_asColumnNames = md.m_asColumnNames;
        own.m_atColumnScanTypes = md.m_atColumnScanTypes;
    }
    Status close() override { return m_pRows->closeRows(); }
    std::shared_ptr<QuendralRows> quendralRows() const override { return m_pRows; }
    QuendralRows* driverRows() const override { return m_pRows.get(); }

private:
    std::shared_ptr<QuendralRows> m_pRows;
};

// The job's side of the rows of a request: none for a send-only request
// (a later request reads its reply); a failed request's rows are closed,
// unless send-only.
Result<std::shared_ptr<drainRows>> openedRows(const RowsOutcome& outcome) {
    if (outcome.err) {
        if (outcome.rows && !outcome.rows->m_bSendOnly)
            (void)outcome.rows->closeRows();
        return fail(*outcome.err);
    }
    if (!outcome.rows || outcome.rows->m_bSendOnly)
        return std::shared_ptr<drainRows>();
    return std::shared_ptr<drainRows>(std::make_shared<driverDrainRows>(outcome.rows));
}

class driverRowsPort : public bulkDrainRowsPort {
public:
    Result<std::vector<preparedStatement>> prepareSelect(quendralConnection& appCon,
                                                         const platform::ContextPtr& ctx,
                                                         const std::string& sNativeSQL) override {
        auto stmt = newQuendralStatement(
            appCon, ctx, "{fn quendral_rpo(S)}{fn quendral_fake_result_sets_off}" + sNativeSQL);
        RowsOutcome outcome = newQuendralRows(stmt, ctx, {}, true);
        auto opened = rowsOrClosedError(std::move(outcome));
        if (!opened)
            return fail(opened.error());
        QuendralRows& rows = **opened;
        std::vector<preparedStatement> a;
        MaybeError err;
        for (;;) {
            preparedStatement st;
            st.uActivityType = rows.m_response.m_uActivityType;
            st.md = rows.m_response.metadata();
            a.push_back(std::move(st));
            auto more = rows.nextResultSet();
            if (!more)
                err = more.error();
            if (!more || !*more)
                break;
        }
        err = appCon.chainErrors(err, errorOf(rows.closeRows()));
        if (err)
            return fail(*err);
        return a;
    }

    Result<std::shared_ptr<drainRows>> openRows(
        quendralConnection& con, const platform::ContextPtr& ctx, const std::string& sSQL,
        const platform::sql::driver::NamedValues& aArgs) override {
        return openedRows(connectionQueryContext(con, ctx, sSQL, aArgs));
    }

    std::unique_ptr<drainBlockRequests> blockRequests(quendralConnection& con) override;
};

// A data session's block requests through the driver's rows. While the
// session writes no TRACE or DEBUG lines, what is the same for every block
// is worked out once: each kind of request is translated once (the
// send-only text with a payload that goes out as it is) and its rows are
// run again for the next block (rerunQuendralRows), the receive-only rows
// once the job has let go of the block they read. A session that writes
// those lines runs every request afresh, so that each writes all of them.
class driverBlockRequests : public drainBlockRequests {
public:
    explicit driverBlockRequests(quendralConnection& con) : m_con(con) {}

    Status send(const platform::ContextPtr& ctx, std::string_view sPayload) override {
        if (mayRunAgain(m_send, 1) && sPayload.size() == m_uPayload) {
            m_send.pRows->m_sNativeSQL.replace(m_uSendHead, std::string::npos, sPayload);
            return toStatus(errorOf(ranAgain(m_send, ctx, {})));
        }
        std::string sText(kBulkDrainSendOnlyPrefix);
        sText += sPayload;
        if (!quiet())
            return toStatus(errorOf(openedRows(connectionQueryContext(m_con, ctx, sText, {}))));
        RowsOutcome out = made(m_send, ctx, sText, kBulkDrainSendOnlyPrefix.size(), {});
        // The rows run again with the next payload in place of this one when
        // their text is the kept translation: the payload went out as it is.
        const keptTranslation& kept = m_send.translation;
        if (!kept.bKept || kept.uTail != sPayload.size() || (out.rows && !out.rows->m_bSendOnly))
            m_send.pRows.reset();
        m_uPayload = sPayload.size();
        m_uSendHead = kept.fields.m_sNativeSQL.size();
        return toStatus(errorOf(openedRows(out)));
    }

    Result<std::shared_ptr<drainRows>> receive(
        const platform::ContextPtr& ctx, const std::string& sText, bool bFixedText,
        const platform::sql::driver::NamedValues& aBindMetadata) override {
        if (!quiet() || !bFixedText)
            return openedRows(connectionQueryContext(m_con, ctx, sText, aBindMetadata));
        // The job's side of the rows holds them too.
        if (mayRunAgain(m_receive, 2) && m_receive.pBlock.use_count() == 1 &&
            m_receive.pStatement->requestText() == sText)
            return ranAgain(m_receive, ctx, aBindMetadata);
        auto r = openedRows(made(m_receive, ctx, sText, sText.size(), aBindMetadata));
        m_receive.pBlock = r ? *r : nullptr;
        if (!m_receive.pBlock)
            m_receive.pRows.reset();
        return r;
    }

private:
    // What the session's requests are made under beside their text: what of
    // the session their translation starts from and the scan reads (its
    // parameters and configuration stay while it lives).
    struct State {
        std::int64_t nBulkDrainReqMsgLen = 0;
        bool bAutoCommit = false;
        std::string sPartition;
    };
    bool stateIs(const State& state) const {
        return state.nBulkDrainReqMsgLen == m_con.m_nBulkDrainReqMsgLen &&
               state.bAutoCommit == m_con.m_bAutoCommit &&
               state.sPartition == m_con.m_params->M_sPartition;
    }
    State stateNow() const {
        return {m_con.m_nBulkDrainReqMsgLen, m_con.m_bAutoCommit, m_con.m_params->M_sPartition};
    }

    // One kind of request on the session: the translation of its text, its
    // statement and its rows, made under state, while they may run again.
    struct Kind {
        keptTranslation translation;
        std::shared_ptr<const quendralStatement> pStatement;
        std::shared_ptr<QuendralRows> pRows;
        std::shared_ptr<drainRows> pBlock;  // the job's side of the receive-only rows
        State state;
    };

    // The session writes no lines of its requests' steps.
    bool quiet() const { return (m_con.logMask() & (kLogTrace | kLogDebug)) == 0; }

    // The rows of the kind may run again: made under the state the session
    // is in, and held by nobody but the uHolders expected.
    bool mayRunAgain(const Kind& kind, long nHolders) const {
        return kind.pRows && kind.pRows.use_count() == nHolders && quiet() &&
               stateIs(kind.state) && !kind.pRows->IsClosed();
    }

    // connectionQueryContext of the kind's text, its translation kept and
    // its statement made once; the rows are the kind's. A failed request's
    // rows are not kept.
    RowsOutcome made(Kind& kind, const platform::ContextPtr& ctx, const std::string& sText,
                     std::size_t uHead, const platform::sql::driver::NamedValues& aArgs) {
        kind.pRows.reset();
        kind.pBlock.reset();
        if (auto st = requireSocket(m_con); !st)
            return {nullptr, st.error()};
        if (!kind.pStatement || kind.pStatement->requestText() != sText)
            kind.pStatement = newQuendralStatement(m_con, ctx, sText);
        kind.state = stateNow();
        RowsOutcome out =
            newQuendralRows(kind.pStatement, ctx, aArgs, true, KeptText{uHead, kind.translation});
        if (!out.err)
            kind.pRows = out.rows;
        return out;
    }

    // The kind's rows run again, as the job's side of them; after a failure
    // they are closed as openedRows closes them, and made anew next time.
    Result<std::shared_ptr<drainRows>> ranAgain(Kind& kind, const platform::ContextPtr& ctx,
                                                const platform::sql::driver::NamedValues& aArgs) {
        RowsOutcome out = rerunQuendralRows(kind.pRows, ctx, aArgs);
        if (!out.err)
            return kind.pBlock;
        kind.pRows.reset();
        kind.pBlock.reset();
        return openedRows(out);
    }

    quendralConnection& m_con;
    Kind m_send;
    Kind m_receive;
    std::size_t m_uPayload = 0;   // the send-only rows' payload's length
    std::size_t m_uSendHead = 0;  // the translation of the fixed text in their m_sNativeSQL
};

std::unique_ptr<drainBlockRequests> driverRowsPort::blockRequests(quendralConnection& con) {
    return std::make_unique<driverBlockRequests>(con);
}

}  // namespace

// ---- a data session's block requests through openRows ------------------------------------

namespace {

class blockRequestsThroughRows : public drainBlockRequests {
public:
    blockRequestsThroughRows(bulkDrainRowsPort& port, quendralConnection& con)
        : m_port(port), m_con(con) {}

    Status send(const platform::ContextPtr& ctx, std::string_view sPayload) override {
        std::string sText(kBulkDrainSendOnlyPrefix);
        sText += sPayload;
        return toStatus(errorOf(m_port.openRows(m_con, ctx, sText, {})));
    }

    Result<std::shared_ptr<drainRows>> receive(
        const platform::ContextPtr& ctx, const std::string& sText, bool,
        const platform::sql::driver::NamedValues& aBindMetadata) override {
        return m_port.openRows(m_con, ctx, sText, aBindMetadata);
    }

private:
    bulkDrainRowsPort& m_port;
    quendralConnection& m_con;
};

}  // namespace

std::unique_ptr<drainBlockRequests> bulkDrainRowsPort::blockRequests(quendralConnection& con) {
    return std::make_unique<blockRequestsThroughRows>(*this, con);
}

std::shared_ptr<bulkDrainRowsPort> driverBulkDrainRowsPort() {
    static const auto s_port = std::make_shared<driverRowsPort>();
    return s_port;
}

}  // namespace quendralsql
