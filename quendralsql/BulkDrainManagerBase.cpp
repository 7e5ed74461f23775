#include "quendralsql/BulkDrainManagerBase.h"

#include "quendralsql/BulkDrainManagerCSV.h"
#include "quendralsql/DataTypes.h"
#include "quendralsql/Log.h"
#include "quendralsql/QuendralConnection.h"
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
        RowsOutcome outcome = connectionQueryContext(con, ctx, sSQL, aArgs);
        if (outcome.err) {
            if (outcome.rows && !outcome.rows->m_bSendOnly)
                (void)outcome.rows->closeRows();
            return fail(*outcome.err);
        }
        if (!outcome.rows || outcome.rows->m_bSendOnly)
            return std::shared_ptr<drainRows>();
        return std::shared_ptr<drainRows>(std::make_shared<driverDrainRows>(outcome.rows));
    }
};

}  // namespace

std::shared_ptr<bulkDrainRowsPort> driverBulkDrainRowsPort() {
    static const auto s_port = std::make_shared<driverRowsPort>();
    return s_port;
}

}  // namespace quendralsql
